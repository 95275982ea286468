"""Tests of the Python binding, against the library named by QUORVEL_LIBRARY."""

import ctypes
import json
import os
import pathlib
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quorvel  # noqa: E402


# Another process's connection to a database file: it runs SQL (held until
# release() when it opens a transaction) and keeps the file open.
_OTHER_PROCESS = (
    "import sqlite3, sys\n"
    "connection = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
    "connection.execute(sys.argv[2]).fetchall()\n"
    "print('ready', flush=True)\n"
    "sys.stdin.readline()\n"
    "connection.close()\n"
)


class OtherProcess:
    def __init__(self, test, path, sql):
        self.process = subprocess.Popen([sys.executable, "-c", _OTHER_PROCESS, path, sql],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.release)
        test.assertEqual(self.process.stdout.readline(), "ready\n")

    def release(self):
        if not self.process.stdin.closed:
            self.process.stdin.close()
            self.process.wait()
            self.process.stdout.close()


def wait_until(test, condition, what):
    """Polls CONDITION (a state of other threads, such as a call waiting on
    a busy file); the deadline only keeps a call held back wrongly from
    hanging the run."""
    deadline = time.monotonic() + 60
    while not condition():
        if time.monotonic() > deadline:
            test.fail("never came about: " + what)
        time.sleep(0.002)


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

    def test_a_library_without_a_location_per_thread_is_refused(self):
        # Any loaded library without QuorvelSetThreadLocation stands for an
        # older Quorvel here: the C library of the process.
        with self.assertRaisesRegex(NotImplementedError, "QuorvelSetThreadLocation"):
            quorvel.Quorvel(ctypes.CDLL(None))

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

    def test_a_name_may_hold_a_relative_folder_as_set_db_paths_does(self):
        # As C's SetDBPath joins it: below the default folder, or below the
        # folder set_custom_path gives; the relative folder is not created.
        with unittest.mock.patch.dict(os.environ, {"XDG_DATA_HOME": self.folder.name}):
            self.assertTrue(self.db.set_db_path(os.path.join("sub", "a.db")), self.db.last_error)
        default = os.path.join(self.folder.name, "Orvane", "Velto")
        sub = os.path.join(default, "sub")
        self.assertEqual(self.db.get_db_path(), os.path.join(sub, "a.db"))
        self.assertFalse(self.db.create_table("CREATE TABLE t(x);"))
        self.assertEqual(self.db.last_error,
                         f"CreateTableinDB: cannot open {sub}{os.sep}a.db: the folder {sub} does not exist")
        os.mkdir(sub)
        self.assertTrue(self.db.create_table("CREATE TABLE t(x);"), self.db.last_error)
        self.assertTrue(os.path.exists(os.path.join(sub, "a.db")))
        os.mkdir(os.path.join(self.folder.name, "sub"))
        self.assertTrue(self.db.set_custom_path(self.folder.name))
        self.assertEqual(self.db.get_db_path(), os.path.join(self.folder.name, "sub", "a.db"))
        self.assertTrue(self.db.create_table("CREATE TABLE t(x);"), self.db.last_error)
        self.assertTrue(os.path.exists(os.path.join(self.folder.name, "sub", "a.db")))

    def test_rowcount_and_lastrowid_tell_what_the_last_data_call_changed(self):
        self.assertEqual((self.db.rowcount, self.db.lastrowid), (None, None), "before any data call")
        self.assertTrue(self.db.create_table("CREATE TABLE t(id INTEGER PRIMARY KEY, x);"
                                             "INSERT INTO t(x) VALUES (1), (2); UPDATE t SET x = x + 1;"))
        reference = sqlite3.connect(self.path)
        self.addCleanup(reference.close)
        last_id = lambda: reference.execute("SELECT max(id) FROM t;").fetchall()[0][0]  # read to its end: no lock kept
        rows = lambda: reference.execute("SELECT count(*) FROM t;").fetchall()[0][0]
        self.assertEqual((self.db.rowcount, self.db.lastrowid), (4, last_id()), "a script's statements added up")
        cases = [
            ("an insert", lambda: self.db.update_value("INSERT INTO t(x) VALUES (?);", 3), True, 1, True),
            ("an update of every row", lambda: self.db.update_value("UPDATE t SET x = 0;"), True, rows, False),
            ("an update that matches no row", lambda: self.db.update_value("UPDATE t SET x = 1 WHERE id = -1;"),
             True, 0, False),
            ("a query", lambda: self.db.count_rows("SELECT count(*) > 0 FROM t;"), 1, 0, False),
            ("a change that fails", lambda: self.db.update_value("INSERT INTO nowhere VALUES (1);"), False, 0, False),
            ("a second statement", lambda: self.db.update_value("INSERT INTO t(x) VALUES (4); SELECT 1;"), False, 0,
             False),
        ]
        for what, call, result, rowcount, inserted in cases:
            with self.subTest(what):
                self.assertTrue(self.db.update_value("INSERT INTO t(x) VALUES (9);"))  # a change before each
                self.assertEqual(call(), result, self.db.last_error)
                expected = rowcount() if callable(rowcount) else rowcount
                self.assertEqual((self.db.rowcount, self.db.lastrowid), (expected, last_id() if inserted else 0))
        self.assertEqual(self.db.last_error, "UpdateValueinDB: the text holds more than one statement "
                                             "(the second at byte 29): CreateTableinDB runs scripts")
        self.assertTrue(self.db.update_value("DELETE FROM t WHERE x = 9;"))
        deleted = self.db.rowcount
        self.assertGreater(deleted, 0)
        other = quorvel.Quorvel(self.db._lib)
        self.assertTrue(other.set_db_path("app.db") and other.set_custom_path(self.folder.name))
        seen = []
        thread = threading.Thread(target=lambda: seen.append(
            (self.db.rowcount, self.db.update_value("INSERT INTO t(x) VALUES (5);"), self.db.rowcount)))
        thread.start()
        thread.join()
        self.assertEqual(seen, [(None, True, 1)], "each thread sees its own calls")
        self.assertTrue(other.update_value("INSERT INTO t(x) VALUES (6);"))
        self.assertEqual((self.db.rowcount, self.db.lastrowid), (deleted, 0), "another object's and thread's calls")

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


class TwoFilesTestCase(unittest.TestCase):
    """Objects "a" and "b" on a.db and b.db in a folder of the test's, each
    file with a table rows(owner, n)."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.objects = {}
        for name in ("a", "b"):
            db = self.on_file(name)
            self.assertTrue(db.create_table("CREATE TABLE rows(owner TEXT, n INTEGER);"))
            self.objects[name] = db

    def on_file(self, name):
        db = quorvel.Quorvel()
        self.assertTrue(db.set_db_path(name + ".db"))
        self.assertTrue(db.set_custom_path(self.folder))
        return db

    def path_of(self, name):
        return os.path.join(self.folder, name + ".db")

    def rows_in(self, name):
        with sqlite3.connect(self.path_of(name)) as check:
            rows = check.execute("SELECT owner, n FROM rows ORDER BY n").fetchall()
        check.close()
        return rows


class LocationPerObjectTest(TwoFilesTestCase):
    """Each object keeps its own location, so objects on different files,
    from one thread or several, never write to each other's file; objects
    on one file share it."""

    def test_objects_made_one_after_the_other_keep_their_own_files(self):
        a, b = self.objects["a"], self.objects["b"]
        self.assertTrue(a.update_value("INSERT INTO rows VALUES ('a', 1);"))
        self.assertTrue(b.update_value("INSERT INTO rows VALUES ('b', 1);"))
        self.assertTrue(b.update_value("INSERT INTO rows VALUES ('b', 2);"))
        self.assertEqual(a.count_rows("SELECT count(*) FROM rows;"), 1)
        self.assertEqual(b.count_rows("SELECT count(*) FROM rows;"), 2)
        self.assertEqual(a.get_db_path(), self.path_of("a"))
        self.assertEqual(self.rows_in("a"), [("a", 1)])
        self.assertEqual(self.rows_in("b"), [("b", 1), ("b", 2)])

    def test_objects_on_two_files_from_several_threads_at_once(self):
        # On each file a writer and a reader, the reader of a.db an object
        # of its own, all four threads at once, each object putting its file
        # in force on its thread.  WAL keeps the reader and the writer of a
        # file from waiting on each other in the library.
        rounds = 100
        for name, db in self.objects.items():
            self.assertTrue(db.create_table("PRAGMA journal_mode = WAL;"))
            # Open throughout, so that no call of the library is the file's
            # last connection, which would checkpoint on closing and hold
            # up the next call's opening.
            OtherProcess(self, self.path_of(name), "SELECT count(*) FROM rows;")
        a, b = self.objects["a"], self.objects["b"]
        wrong = []
        start = threading.Barrier(4)

        def write(name, db):
            start.wait()
            for n in range(rounds):
                got = (db.update_value(f"INSERT INTO rows VALUES ('{name}', {n});"),
                       db.get_data(f"SELECT owner || ':' || n FROM rows WHERE n = {n};"),
                       db.count_rows("SELECT count(*) FROM rows;"),
                       db.get_db_path())
                expected = (True, f"{name}:{n}", n + 1, self.path_of(name))
                if got != expected:
                    wrong.append((name, "write", n, got, expected))

        def read(name, db):
            start.wait()
            for n in range(rounds):
                owners = db.get_date_time("SELECT group_concat(DISTINCT owner) FROM rows;")
                count = db.count_rows("SELECT count(*) FROM rows;")
                if owners not in ("", name) or not 0 <= count <= rounds or db.get_db_path() != self.path_of(name):
                    wrong.append((name, "read", n, owners, count))

        threads = [threading.Thread(target=write, args=("a", a)),
                   threading.Thread(target=read, args=("a", self.on_file("a"))),
                   threading.Thread(target=write, args=("b", b)),
                   threading.Thread(target=read, args=("b", b))]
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

    def test_a_location_refused_changes_nothing(self):
        a = self.objects["a"]
        nameless = quorvel.Quorvel()
        cases = [
            ("an empty folder", lambda: a.set_custom_path(""), a, "QuorvelSetThreadLocation: the folder is empty"),
            ("an empty name", lambda: a.set_db_path(""), a, "QuorvelSetThreadLocation: the name is empty"),
            ("a name that ends with a separator", lambda: a.set_db_path("sub" + os.sep), a,
             "set_db_path: the name ends with a separator: it names no file"),
            ("a folder before any name", lambda: nameless.set_custom_path(self.folder), nameless,
             "set_custom_path: no file name yet: call set_db_path first"),
        ]
        for what, call, db, reason in cases:
            with self.subTest(what):
                self.assertIs(call(), False)
                self.assertEqual(db.last_error, reason)
        self.assertEqual(a.get_db_path(), self.path_of("a"))
        self.assertTrue(a.update_value("INSERT INTO rows VALUES ('a', 1);"))
        self.assertEqual(self.rows_in("a"), [("a", 1)])


def opened_here(path):
    """Whether this process has PATH open (the library's connection: the
    test's own connections are closed, or in other processes)."""
    target = os.path.realpath(path)
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                return True
        except OSError:
            pass   # closed meanwhile
    return False


class ThreadLocationTest(TwoFilesTestCase):
    """Each object's location is put in force on the calling thread only:
    a call waiting on a busy file holds up no other call, whatever its
    file, and plain calls of the library on other threads keep to the
    process's location."""

    def setUp(self):
        super().setUp()
        self.a, self.b = self.objects["a"], self.objects["b"]
        self.finished = []          # what each call started by start() returned, in order

    def start(self, what, call):
        def run():
            self.finished.append((what, call()))
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    def join(self, threads, what):
        # A call held back wrongly hangs: fail instead.
        wait_until(self, lambda: not any(thread.is_alive() for thread in threads), what)

    def test_a_call_waiting_on_a_busy_file_holds_up_no_other_call(self):
        # A write lock of another process: writers of a.db wait, its
        # readers go on.
        a2 = self.on_file("a")
        holder = OtherProcess(self, self.path_of("a"), "BEGIN IMMEDIATE")
        writer = self.start("a writes", lambda: self.a.update_value("INSERT INTO rows VALUES ('a', 1);"))
        wait_until(self, lambda: opened_here(self.path_of("a")), "a's write inside the library, on a.db")

        def new_object_on_a():
            db = quorvel.Quorvel()
            return (db.set_db_path("a.db"), db.set_custom_path(self.folder), db.get_db_path())

        cases = [
            ("a write on another file", lambda: self.b.update_value("INSERT INTO rows VALUES ('b', 1);"), True),
            ("... read back", lambda: self.b.count_rows("SELECT count(*) FROM rows;"), 1),
            ("the path of the waiting object", self.a.get_db_path, self.path_of("a")),
            ("its last error, on a thread that made no call on it", lambda: self.a.last_error, None),
            ("a new object on the busy file", new_object_on_a, (True, True, self.path_of("a"))),
            ("a count by another object on the busy file", lambda: a2.count_rows("SELECT count(*) FROM rows;"), 0),
            ("a query of that object that fails", lambda: a2.count_rows("SELECT x FROM nowhere;"), 0),
            ("... and its last error", lambda: a2.last_error, "CountRowsinDB: no such table: nowhere"),
        ]
        returned = []

        def beside():
            for what, call, expected in cases:
                returned.append((what, call(), expected, list(self.finished)))

        self.join([self.start("beside", beside)], "the calls beside the waiting write")
        for what, got, expected, finished in returned:
            with self.subTest(what):
                self.assertEqual(got, expected)
                self.assertEqual(finished, [], "returned before the write finished")
        holder.release()
        self.join([writer], "the write once the lock is gone")
        self.assertEqual(self.finished, [("beside", None), ("a writes", True)])
        self.assertEqual(self.rows_in("a"), [("a", 1)])
        self.assertEqual(self.rows_in("b"), [("b", 1)])

    def test_plain_calls_on_another_thread_keep_to_the_process_location(self):
        # Another thread sets the process's location to c.db and writes
        # there through the library's own functions, while an object on
        # a.db writes from this thread: neither row lands in the other's
        # file, and an object with no location sees the process's.
        rounds = 200
        lib = self.a._lib
        c_path = self.path_of("c")
        wrong = []
        start = threading.Barrier(2)

        def plain():
            ok = (lib.SetDBPath(b"c.db") and lib.SetCustomPath(os.fsencode(self.folder))
                  and lib.CreateTableinDB(b"CREATE TABLE rows(owner TEXT, n INTEGER);"))
            start.wait()
            if not ok:
                wrong.append(("plain setup", lib.QuorvelLastError()))
                return
            for n in range(rounds):
                got = (lib.UpdateValueinDB(f"INSERT INTO rows VALUES ('plain', {n});".encode()),
                       lib.CountRowsinDB(b"SELECT count(*) FROM rows;"), os.fsdecode(lib.GetDBPath()))
                if got != (True, n + 1, c_path):
                    wrong.append(("plain", n, got))

        thread = threading.Thread(target=plain)
        thread.start()
        start.wait()
        nameless = quorvel.Quorvel()
        for n in range(rounds):
            got = (self.a.update_value(f"INSERT INTO rows VALUES ('a', {n});"),
                   self.a.count_rows("SELECT count(*) FROM rows;"), self.a.get_db_path())
            if got != (True, n + 1, self.path_of("a")):
                wrong.append(("object", n, got))
        thread.join()
        self.assertEqual(wrong[:5], [])
        self.assertEqual(nameless.get_db_path(), c_path)
        self.assertEqual(nameless.count_rows("SELECT count(*) FROM rows WHERE owner = 'plain';"), rounds)
        self.assertEqual(self.rows_in("a"), [("a", n) for n in range(rounds)])
        self.assertEqual(self.rows_in("c"), [("plain", n) for n in range(rounds)])


class ValuesTest(unittest.TestCase):
    """Values bound to parameters: stored as given whatever they hold, each
    of the type it maps to, checked before anything is bound, never left
    for a later call, and never another thread's."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.db = quorvel.Quorvel()
        self.assertTrue(self.db.set_db_path("values.db"))
        self.assertTrue(self.db.set_custom_path(self.folder.name))
        self.assertTrue(self.db.create_table(
            "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); CREATE TABLE cells(v);"))

    def assert_nothing_pending(self):
        # A value left bound on this thread would fail this call, which
        # has no parameter; and nothing was inserted.
        self.assertEqual((self.db.count_rows("SELECT count(*) FROM notes;"), self.db.last_error), (0, ""))

    def test_each_kind_of_value_is_stored_as_given(self):
        injection = "x'); DROP TABLE notes; --"
        cases = [
            ("a text with quotes and SQL in it", injection, "text 'x''); DROP TABLE notes; --'"),
            ("a text beyond ASCII", "Gr\u00fc\u00dfe, \u4e16\u754c \u2713", "text 'Gr\u00fc\u00dfe, \u4e16\u754c \u2713'"),
            ("an empty text", "", "text ''"),
            ("the largest int64", 2**63 - 1, "integer 9223372036854775807"),
            ("the smallest int64", -2**63, "integer -9223372036854775808"),
            ("a bool", True, "integer 1"),
            ("a float", 2.5, "real 2.5"),
            ("None", None, "null NULL"),
        ]
        for what, value, stored in cases:
            with self.subTest(what):
                self.assertIs(self.db.update_value("INSERT INTO cells VALUES (?);", value), True)
                self.assertEqual(self.db.last_error, "")
                self.assertEqual(self.db.get_data(
                    "SELECT typeof(v) || ' ' || quote(v) FROM cells ORDER BY rowid DESC LIMIT 1;"), stored)
                self.assertEqual(self.db.count_rows("SELECT count(*) FROM cells WHERE v IS ?;", value), 1)
        self.assertEqual(self.db.count_rows("SELECT count(*) FROM sqlite_master WHERE name = 'notes';"), 1,
                         "the table the text names is still there")

    def test_every_data_call_binds_its_values_by_position(self):
        cases = [
            ("update_value", ("INSERT INTO cells VALUES (? || ?);", "bo", "und"), True),
            ("count_rows", ("SELECT count(*) FROM cells WHERE v = ?;", "bound"), 1),
            ("count_rows", ("SELECT ? + ?;", 2, 3), 5),
            ("get_date_time", ("SELECT ? || ' ' || ?;", "2026-12-22", "09:30:00"), "2026-12-22 09:30:00"),
            ("get_data", ("SELECT ?2 || ?1;", "a", "b"), "ba"),
            ("get_data", ("SELECT :first || @second || $third;", "x", "y", "z"), "xyz"),
        ]
        for method, arguments, expected in cases:
            with self.subTest(method=method, sql=arguments[0]):
                self.assertEqual(getattr(self.db, method)(*arguments), expected)
                self.assertEqual(self.db.last_error, "")

    def test_blobs_are_stored_whole_and_read_back_with_hex(self):
        # NUL and 0xFF bytes: a text copied up to its first NUL, or a
        # conversion through UTF-8, would change them.
        raw = b"\x00\xffA\x00B\xfe\x00"
        cases = [
            ("bytes with NUL and 0xFF bytes", raw),
            ("a bytearray", bytearray(raw)),
            ("a memoryview of part of a buffer", memoryview(b"--" + raw + b"--")[2:-2]),
            ("an empty blob", b""),
        ]
        for what, value in cases:
            with self.subTest(what):
                self.assertTrue(self.db.update_value("DELETE FROM cells;"))
                self.assertIs(self.db.update_value("INSERT INTO cells VALUES (?);", value), True)
                self.assertEqual(self.db.last_error, "")
                self.assertEqual(self.db.get_data("SELECT typeof(v) || ' ' || length(v) FROM cells;"),
                                 f"blob {len(bytes(value))}")
                self.assertEqual(bytes.fromhex(self.db.get_data("SELECT hex(v) FROM cells;")), bytes(value))
                # Bound again, it is equal to what was stored.
                self.assertEqual(self.db.count_rows("SELECT count(*) FROM cells WHERE v = ?;", value), 1)

    def test_a_value_of_no_kind_is_refused_before_anything_is_bound(self):
        cases = [
            ("an object", object(), TypeError),
            ("a list of ints", [0, 255], TypeError),
            ("an int above int64", 2**63, OverflowError),
            ("an int below int64", -2**63 - 1, OverflowError),
            ("a NUL inside a text", "a\0b", ValueError),
        ]
        for what, value, error in cases:
            with self.subTest(what):
                with self.assertRaises(error):
                    self.db.update_value("INSERT INTO notes(body, id) VALUES (?, ?);", "fine", value)
                self.assert_nothing_pending()

    def test_values_and_parameters_must_match(self):
        cases = [
            ("update_value", ("INSERT INTO notes(id, body) VALUES (?, :body);", 7), False,
             "UpdateValueinDB: no value for parameter 2 (:body)"),
            # SQLite alone would store NULL: nothing runs.
            ("update_value", ("INSERT INTO notes(body) VALUES (?);",), False,
             "UpdateValueinDB: no value for parameter 1 (?)"),
            ("count_rows", ("SELECT count(*) FROM notes WHERE id = ?;", 7, "extra"), 0,
             "CountRowsinDB: a value for parameter 2, but the statement has 1 parameter"),
            ("get_data", ("SELECT 'none';", "extra"), "",
             "GetDATAfromDB: a value for parameter 1, but the statement has 0 parameters"),
        ]
        for method, arguments, failure, reason in cases:
            with self.subTest(method=method, sql=arguments[0]):
                self.assertEqual(getattr(self.db, method)(*arguments), failure)
                self.assertEqual(self.db.last_error, reason)
                self.assert_nothing_pending()

    def test_values_of_a_call_never_reached_are_forgotten(self):
        # Ctrl-C between two values: the first is bound, the call is not made.
        library = quorvel.load_library(os.environ["QUORVEL_LIBRARY"])
        bind = library.QuorvelBindText

        def bind_then_interrupted(index, text):
            bind(index, text)
            raise KeyboardInterrupt

        library.QuorvelBindText = bind_then_interrupted
        with self.assertRaises(KeyboardInterrupt):
            quorvel.Quorvel(library).update_value("INSERT INTO notes(body, id) VALUES (?, ?);", "first", 2)
        self.assert_nothing_pending()

    def test_threads_binding_at_once_each_see_their_own_values(self):
        rounds = 200
        wrong = []
        start = threading.Barrier(2)

        def run(name):
            start.wait()
            for n in range(rounds):
                got = (self.db.get_data("SELECT ? || ':' || ?;", name, n),
                       self.db.count_rows("SELECT ? * 2;", n),
                       self.db.count_rows("SELECT 1;"))      # none of the other thread's values
                expected = (f"{name}:{n}", 2 * n, 1)
                if got != expected:
                    wrong.append((name, n, got, expected))

        threads = [threading.Thread(target=run, args=(name,)) for name in ("first", "second thread")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(wrong[:5], [])

    def test_a_whole_table_as_one_json_text(self):
        bodies = ["it's here", 'say "hi"\n\ttwice', "Gr\u00fc\u00dfe, \u4e16\u754c \u2713", None]
        for body in bodies:
            self.assertTrue(self.db.update_value("INSERT INTO notes(body) VALUES (?);", body))
        text = self.db.get_data("SELECT json_group_array(json_object('id', id, 'body', body)) "
                                "FROM (SELECT id, body FROM notes ORDER BY id)")
        self.assertEqual(json.loads(text), [{"id": n, "body": body} for n, body in enumerate(bodies, start=1)])


class WaitLimitAndInterruptTest(TwoFilesTestCase):
    """A call on a file another process holds gives up at the busy timeout;
    interrupt() stops the calls in progress, from any object or the module,
    and leaves later calls alone."""

    INSERT = "INSERT INTO rows VALUES (?, ?);"

    def setUp(self):
        super().setUp()
        self.a, self.b = self.objects["a"], self.objects["b"]
        self.addCleanup(self.a.set_busy_timeout, 0)     # the process's setting

    def test_a_call_on_a_busy_file_gives_up_at_the_limit(self):
        holder = OtherProcess(self, self.path_of("a"), "BEGIN EXCLUSIVE")
        self.assertIs(self.a.set_busy_timeout(1000), True)
        self.assertIs(self.b.set_busy_timeout(-1), False)
        self.assertTrue(self.b.last_error.startswith("QuorvelSetBusyTimeout: "), self.b.last_error)
        # The limit refused left the one in force.  (On a thread of its own,
        # so that a limit not taken fails the test instead of hanging it.)
        returned = []
        writer = threading.Thread(target=lambda: returned.append(
            (self.a.update_value(self.INSERT, "a", 1), self.a.last_error)), daemon=True)
        writer.start()
        wait_until(self, lambda: not writer.is_alive(), "the write gave up")
        self.assertEqual(returned, [(False, "UpdateValueinDB: database is busy: waited 1000 ms")])
        holder.release()
        self.assertEqual(self.rows_in("a"), [])

    def test_interrupt_stops_the_calls_in_progress_only(self):
        endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c"
        cases = [
            ("an endless query, stopped by an object on another file", None,
             lambda: self.a.count_rows(endless), self.b.interrupt, 0, "CountRowsinDB: interrupted"),
            ("a write waiting on a held file, stopped by the module", "BEGIN IMMEDIATE",
             lambda: self.a.update_value(self.INSERT, "a", 1), quorvel.interrupt, False,
             "UpdateValueinDB: interrupted"),
        ]
        for what, hold, call, stop, failure, reason in cases:
            with self.subTest(what):
                holder = hold and OtherProcess(self, self.path_of("a"), hold)
                returned = []
                target = threading.Thread(target=lambda: returned.append((call(), self.a.last_error)), daemon=True)
                target.start()
                # An interrupt before the call is inside the library has
                # nothing to stop, so it is repeated until the call returns.
                stopped = threading.Event()

                def keep_stopping():
                    while not stopped.is_set():
                        stop()
                        time.sleep(0.002)

                interrupter = threading.Thread(target=keep_stopping, daemon=True)
                interrupter.start()
                wait_until(self, lambda: not target.is_alive(), "the call stopped")
                stopped.set()
                wait_until(self, lambda: not interrupter.is_alive(), "the interrupts returned")
                self.assertEqual(returned, [(failure, reason)])
                # A call started afterwards runs normally.
                self.assertEqual((self.a.count_rows("SELECT count(*) FROM rows;"), self.a.last_error), (0, ""))
                if holder:
                    holder.release()
                self.assertEqual(self.rows_in("a"), [])


@unittest.skipUnless(os.path.isdir("/proc/self/fd"), "needs /proc/self/fd to see the descriptors")
class KeepOpenTest(TwoFilesTestCase):
    """set_keep_open keeps the file open between a thread's calls, with the
    same results, and lets it go at 0; a negative idle time is refused."""

    def setUp(self):
        super().setUp()
        self.a = self.objects["a"]
        self.addCleanup(quorvel.set_keep_open, 0)     # the process's setting

    def test_calls_keep_the_file_open_with_the_same_results(self):
        self.assertFalse(opened_here(self.path_of("a")))
        quorvel.set_keep_open(60000)
        for n in range(1, 201):
            self.assertIs(self.a.update_value("INSERT INTO rows VALUES (?, ?);", "a", n), True, self.a.last_error)
            self.assertEqual(self.a.count_rows("SELECT count(*) FROM rows WHERE n <= ?;", n), n)
            self.assertEqual(self.a.get_data("SELECT group_concat(DISTINCT owner) FROM rows;"), "a")
        self.assertTrue(opened_here(self.path_of("a")), "kept open after the calls")
        # Another object on the same thread and another file: its own file.
        b = self.objects["b"]
        self.assertEqual(b.count_rows("SELECT count(*) FROM rows;"), 0)
        self.assertEqual(self.rows_in("a"), [("a", n) for n in range(1, 201)])
        quorvel.set_keep_open(0)
        self.assertFalse(opened_here(self.path_of("a")), "let go at 0")
        self.assertFalse(opened_here(self.path_of("b")), "let go at 0")
        self.assertEqual(self.a.count_rows("SELECT count(*) FROM rows;"), 200)
        self.assertFalse(opened_here(self.path_of("a")), "not kept with the mode off")

    def test_a_negative_idle_time_is_refused_and_the_setting_stays(self):
        quorvel.set_keep_open(60000)
        for refused in (-1, -(2 ** 63)):
            with self.subTest(refused), self.assertRaises(ValueError) as raised:
                quorvel.set_keep_open(refused)
            self.assertIn("QuorvelSetKeepOpen", str(raised.exception))
        with self.assertRaises(OverflowError):
            quorvel.set_keep_open(2 ** 63)
        self.assertEqual(self.a.count_rows("SELECT count(*) FROM rows;"), 0)
        self.assertTrue(opened_here(self.path_of("a")), "the setting in force stayed")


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
