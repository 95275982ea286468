"""Tests of the Python binding, against the library named by QUORVEL_LIBRARY."""

import os
import pathlib
import sqlite3
import subprocess
import sys
import tempfile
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
