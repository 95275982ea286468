"""Tests of the Python binding, against the library named by QUORVEL_LIBRARY."""

import os
import pathlib
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quorvel  # noqa: E402


class BindingTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.db = quorvel.Quorvel()
        self.assertTrue(self.db.set_db_path("app.db"))
        self.assertTrue(self.db.set_custom_path(self.folder.name))
        self.path = os.path.join(self.folder.name, "app.db")

    def test_round_trip_through_the_eight_functions(self):
        self.assertEqual(self.db.get_db_path(), self.path)
        self.assertTrue(self.db.create_table(
            "CREATE TABLE visits(at TEXT, note TEXT); CREATE TABLE other(x);"))
        self.assertTrue(self.db.update_value(
            "INSERT INTO visits VALUES ('2026-12-22 09:30:00', 'caf\u00e9 \u0416');"))
        self.assertEqual(self.db.count_rows("SELECT count(*) FROM visits;"), 1)
        self.assertEqual(self.db.get_date_time("SELECT max(at) FROM visits;"), "2026-12-22 09:30:00")
        self.assertEqual(self.db.get_data("SELECT note FROM visits;"), "caf\u00e9 \u0416")

        # What the library wrote, seen by SQLite itself.
        with sqlite3.connect(self.path) as check:
            rows = check.execute("SELECT note FROM visits").fetchall()
        check.close()
        self.assertEqual(rows, [("caf\u00e9 \u0416",)])

    def test_false_results_read_as_false(self):
        # A one-byte result read as a wider type would pick up stray bytes.
        cases = [
            ("update on a missing file", lambda: self.db.update_value("CREATE TABLE t(x);")),
            ("script that fails", lambda: self.db.create_table("NOT SQL;")),
            ("null name", lambda: self.db.set_db_path(None)),
            ("null folder", lambda: self.db.set_custom_path(None)),
        ]
        for what, call in cases:
            with self.subTest(what):
                result = call()
                self.assertIs(result, False)
        self.assertIs(self.db.create_table("CREATE TABLE t(x);"), True)

    def test_counts_beyond_32_bits_come_back_whole(self):
        self.assertTrue(self.db.create_table(""))
        for value in (2**31, 5_000_000_000, -(2**40), 2**63 - 1):
            with self.subTest(value=value):
                self.assertEqual(self.db.count_rows(f"SELECT {value};"), value)

    def test_paths_are_file_system_names_of_any_kind(self):
        # Names the file system holds, UTF-8 or not, given as str, bytes or
        # os.PathLike; the SQL and its results stay UTF-8.
        folder = pathlib.Path(self.folder.name) / "d\u00e9j\u00e0"
        folder.mkdir()
        cases = [
            ("bytes that are not UTF-8", b"caf\xe9.db", b"caf\xe9.db"),
            ("str holding such bytes", os.fsdecode(b"na\xefve.db"), b"na\xefve.db"),
            ("str beyond ASCII", "\u65e5\u672c.db", "\u65e5\u672c.db".encode("utf-8")),
            ("os.PathLike", pathlib.PurePath("plain.db"), b"plain.db"),
        ]
        for what, name, on_disk in cases:
            with self.subTest(what):
                self.assertTrue(self.db.set_db_path(name))
                self.assertTrue(self.db.set_custom_path(folder))
                self.assertTrue(self.db.create_table("CREATE TABLE t(x); INSERT INTO t VALUES ('\u00e9t\u00e9');"))
                self.assertIn(on_disk, os.listdir(os.fsencode(folder)))
                self.assertEqual(os.fsencode(self.db.get_db_path()), os.fsencode(folder) + b"/" + on_disk)
                self.assertTrue(os.path.exists(self.db.get_db_path()))
                self.assertEqual(self.db.get_data("SELECT x FROM t;"), "\u00e9t\u00e9")

    def test_returned_text_is_a_copy_that_outlives_the_next_call(self):
        self.assertTrue(self.db.create_table(""))
        first = self.db.get_data("SELECT 'first';")
        self.db.get_data("SELECT 'second';")
        self.assertEqual(first, "first")

    def test_a_nul_inside_an_argument_raises_value_error(self):
        # C would end the text at the NUL: the rest of a name or folder
        # would be lost, and the rest of a script silently dropped.
        self.assertTrue(self.db.create_table("CREATE TABLE t(x);"))
        calls = [
            ("set_db_path", "a\0b.db"), ("set_db_path", b"a\0b.db"),
            ("set_custom_path", "dir\0x"), ("set_custom_path", b"dir\0x"),
            ("set_custom_path", pathlib.PurePath("dir\0x")),
            ("create_table", "INSERT INTO t VALUES (1);\0DROP TABLE t;"),
            ("create_table", b"INSERT INTO t VALUES (1);\0DROP TABLE t;"),
            ("update_value", "INSERT INTO t VALUES (1);\0"),
            ("update_value", b"INSERT INTO t VALUES (1);\0"),
            ("count_rows", "SELECT 7;\0"), ("count_rows", b"SELECT 7;\0"),
            ("get_date_time", "SELECT 'a';\0"), ("get_date_time", b"SELECT 'a';\0"),
            ("get_data", "SELECT 'a';\0"), ("get_data", b"SELECT 'a';\0"),
        ]
        for method, argument in calls:
            with self.subTest(method=method, argument=argument):
                with self.assertRaises(ValueError):
                    getattr(self.db, method)(argument)
        # Nothing reached the library: the location and the table are as
        # they were.
        self.assertEqual(self.db.get_db_path(), self.path)
        self.assertEqual(self.db.count_rows("SELECT count(*) FROM t;"), 0)


class LocationPerObjectTest(unittest.TestCase):
    """Each object keeps its own location and sets it before each call, so
    objects on different files, from one thread or several, never write to
    each other's file."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.objects = {}
        for name in ("a", "b"):
            db = quorvel.Quorvel()
            self.assertTrue(db.set_db_path(name + ".db"))
            self.assertTrue(db.set_custom_path(self.folder))
            self.assertTrue(db.create_table("CREATE TABLE rows(owner TEXT, n INTEGER);"))
            self.objects[name] = db

    def rows_in(self, name):
        with sqlite3.connect(os.path.join(self.folder, name + ".db")) as check:
            rows = check.execute("SELECT owner, n FROM rows ORDER BY n").fetchall()
        check.close()
        return rows

    def test_objects_made_one_after_the_other_keep_their_own_files(self):
        a, b = self.objects["a"], self.objects["b"]
        self.assertTrue(a.update_value("INSERT INTO rows VALUES ('a', 1);"))
        self.assertTrue(b.update_value("INSERT INTO rows VALUES ('b', 1);"))
        self.assertTrue(b.update_value("INSERT INTO rows VALUES ('b', 2);"))
        self.assertEqual(a.count_rows("SELECT count(*) FROM rows;"), 1)
        self.assertEqual(b.count_rows("SELECT count(*) FROM rows;"), 2)
        self.assertEqual(a.get_db_path(), os.path.join(self.folder, "a.db"))
        self.assertEqual(self.rows_in("a"), [("a", 1)])
        self.assertEqual(self.rows_in("b"), [("b", 1), ("b", 2)])

    def test_two_objects_on_two_threads_at_once(self):
        rounds = 300
        wrong = []
        start = threading.Barrier(2)

        def work(name):
            db = self.objects[name]
            start.wait()
            for n in range(rounds):
                ok = db.update_value(f"INSERT INTO rows VALUES ('{name}', {n});")
                text = db.get_data(f"SELECT owner || ':' || n FROM rows WHERE n = {n};")
                when = db.get_date_time(f"SELECT '{name}' || count(*) FROM rows;")
                count = db.count_rows("SELECT count(*) FROM rows;")
                path = db.get_db_path()
                got = (ok, text, when, count, path)
                expected = (True, f"{name}:{n}", f"{name}{n + 1}", n + 1,
                            os.path.join(self.folder, name + ".db"))
                if got != expected:
                    wrong.append((name, n, got, expected))

        threads = [threading.Thread(target=work, args=(name,)) for name in self.objects]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(wrong[:5], [])
        for name in self.objects:
            self.assertEqual(self.rows_in(name), [(name, n) for n in range(rounds)])

    def test_last_error_is_kept_per_object_and_per_thread(self):
        a, b = self.objects["a"], self.objects["b"]
        self.assertEqual(a.last_error, "", "after a call that succeeded")
        self.assertIs(a.update_value("INSERT INTO nowhere VALUES (1);"), False)
        reason = "UpdateValueinDB: no such table: nowhere"
        self.assertEqual(a.last_error, reason)

        self.assertEqual(b.count_rows("SELECT count(*) FROM rows;"), 0)
        self.assertEqual((b.last_error, a.last_error), ("", reason), "another object's call")

        seen = {}

        def other_thread():
            seen["before"] = a.last_error
            a.count_rows("SELECT 1;")
            seen["after"] = a.last_error

        thread = threading.Thread(target=other_thread)
        thread.start()
        thread.join()
        self.assertEqual(seen, {"before": None, "after": ""}, "another thread sees its own calls only")
        self.assertEqual(a.last_error, reason, "... and leaves this thread's alone")

        cases = [
            ("get_data", "SELECT x FROM nowhere;", "", "GetDATAfromDB: no such table: nowhere"),
            ("get_date_time", "SELECT x FROM nowhere;", "", "GetDateTimeOfDB: no such table: nowhere"),
            ("count_rows", "SELECT x FROM nowhere;", 0, "CountRowsinDB: no such table: nowhere"),
            ("create_table", "CREATE TABLE rows(x);", False, "CreateTableinDB: table rows already exists"),
            ("create_table", "CREATE TABLE IF NOT EXISTS more(x);", True, ""),
        ]
        for method, sql, result, error in cases:
            with self.subTest(method=method, sql=sql):
                self.assertEqual(getattr(a, method)(sql), result)
                self.assertEqual(a.last_error, error)

        # A folder the library refuses leaves the object's location alone.
        self.assertIs(a.set_custom_path(""), False)
        self.assertTrue(a.last_error.startswith("SetCustomPath: "), a.last_error)
        self.assertEqual(a.get_db_path(), os.path.join(self.folder, "a.db"))


class FindLibraryTest(unittest.TestCase):
    def test_missing_library_names_what_was_tried(self):
        script = (
            "import quorvel\n"
            "try:\n"
            "    quorvel.find_library()\n"
            "except quorvel.QuorvelLibraryNotFound as error:\n"
            "    print(error)\n"
        )
        env = dict(os.environ, QUORVEL_LIBRARY="/nowhere/libquorvel.so.2")
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                             cwd=os.path.dirname(os.path.abspath(__file__)), check=True).stdout
        self.assertIn("/nowhere/libquorvel.so.2", out)
        self.assertIn("QUORVEL_LIBRARY", out)


if __name__ == "__main__":
    unittest.main()
