// Runs every function of the C# binding against the built library and
// checks each result.  Exit status 0 when all hold, 1 otherwise.
//
//   mono QuorvelTest.exe FOLDER     (an empty folder for the database files)
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using Quorvel;

static class QuorvelTest
{
    static readonly List<string> failures = new List<string>();

    static void Check(bool holds, string what)
    {
        Console.WriteLine((holds ? "ok    " : "FAIL  ") + what);
        if (!holds)
        {
            failures.Add(what);
        }
    }

    static void Equal<T>(T actual, T expected, string what)
    {
        bool same = EqualityComparer<T>.Default.Equals(actual, expected);
        Check(same, same ? what : what + ": got " + Shorten(actual) + ", expected " + Shorten(expected));
    }

    static string Shorten<T>(T value)
    {
        string text = value?.ToString() ?? "null";
        return text.Length > 60 ? text.Substring(0, 60) + "... (" + text.Length + " characters)" : text;
    }

    static bool Throws(Action action)
    {
        try
        {
            action();
            return false;
        }
        catch (Exception)
        {
            return true;
        }
    }

    static int Main(string[] arguments)
    {
        string root = arguments[0];
        const string beyondAscii = "caf\u00e9 \u0416\u0438\u0437\u043d\u044c \u65e5\u672c \U0001F600";

        // The raw declarations: one-byte booleans, both ways.
        string folder = Path.Combine(root, "d\u00e9j\u00e0 \u65e5\u672c");
        Directory.CreateDirectory(folder);
        Equal(QuorvelNative.SetDBPath(null), false, "SetDBPath(null) is false");
        Equal(QuorvelNative.SetCustomPath(null), false, "SetCustomPath(null) is false");
        Equal(QuorvelNative.SetDBPath("missing.db"), true, "SetDBPath is true");
        Equal(QuorvelNative.SetCustomPath(folder), true, "SetCustomPath is true");
        Equal(QuorvelNative.UpdateValueinDB("CREATE TABLE t(x);"), false, "UpdateValueinDB on a missing file is false");
        Equal(File.Exists(Path.Combine(folder, "missing.db")), false, "... and creates no file");

        // The wrapper, with names and SQL beyond ASCII.
        string name = beyondAscii + ".db";
        var db = new QuorvelDatabase(name, folder);
        Equal(db.Path, Path.Combine(folder, name), "Path reports folder and name beyond ASCII");
        Equal(db.CreateTable("CREATE TABLE notes(body TEXT); CREATE TABLE other(x);"), true, "CreateTable is true");
        Equal(File.Exists(Path.Combine(folder, name)), true, "the file has the name given");
        Equal(db.CreateTable("NOT SQL;"), false, "a script that fails is false");
        Equal(db.UpdateValue("INSERT INTO notes VALUES ('" + beyondAscii + "');"), true, "UpdateValue is true");
        Equal(db.UpdateValue("INSERT INTO nowhere VALUES (1);"), false, "a change that fails is false");
        Equal(db.GetData("SELECT body FROM notes;"), beyondAscii, "text beyond ASCII comes back whole");
        Equal(db.CountRows("SELECT count(*) FROM notes WHERE body = '" + beyondAscii + "';"), 1L,
              "SQL beyond ASCII reaches SQLite as UTF-8");

        // 64-bit counts.
        Equal(db.CountRows("SELECT 9223372036854775807;"), long.MaxValue, "CountRows reaches INT64_MAX");
        Equal(db.CountRows("SELECT -9223372036854775808;"), long.MinValue, "CountRows reaches INT64_MIN");
        Equal(db.CountRows("SELECT 5000000000;"), 5000000000L, "CountRows beyond 32 bits");

        // Empty and large texts.
        Equal(db.GetData("SELECT '';"), "", "an empty text");
        Equal(db.GetData("SELECT NULL;"), "", "NULL is an empty text");
        Equal(db.GetDateTime("SELECT body FROM notes WHERE 0;"), "", "no row is an empty text");
        const int big = 5 * 1024 * 1024;
        string large = db.GetData("SELECT printf('%." + big + "c', 'x');");
        Equal(large.Length, big, "a 5 MB text comes back whole");
        Equal(large.All(c => c == 'x'), true, "... with every character right");
        string largeArgument = new string('y', big);
        Equal(db.UpdateValue("INSERT INTO other VALUES ('" + largeArgument + "');"), true, "a 5 MB statement");
        Equal(db.CountRows("SELECT length(x) FROM other;"), (long)big, "... stored whole");

        // The two texts are kept apart: each pointer keeps its own text
        // until its own function is called again.
        IntPtr dateTime = QuorvelNative.GetDateTimeOfDB("SELECT 'when';");
        IntPtr data = QuorvelNative.GetDATAfromDB("SELECT 'what';");
        db.CountRows("SELECT 1;");
        Equal(QuorvelNative.Text(dateTime), "when", "GetDateTimeOfDB's text stays");
        Equal(QuorvelNative.Text(data), "what", "GetDATAfromDB's text stays");
        Equal(QuorvelNative.Text(IntPtr.Zero), "", "Text(null) is empty");

        // Where the marshaller has its own rules (as the README says).
        Equal(db.GetData("SELECT 'before';\0SELECT 'after';"), "before", "an embedded NUL ends the text");
        Equal(Throws(() => QuorvelNative.SetDBPath("lone \ud800 surrogate")), true,
              "a lone surrogate in a string throws");
        Equal(db.Path, Path.Combine(folder, name), "... and the location is unchanged");

        ObjectsKeepTheirOwnFiles(Path.Combine(root, "one thread"));
        ObjectsOnSeveralThreads(Path.Combine(root, "several threads"));
        LastErrorPerObjectAndThread(Path.Combine(root, "last error"));
        CallsBesideACallOnABusyFile(Path.Combine(root, "beside a busy file"));
        PlainCallsOnAnotherThread(Path.Combine(root, "plain calls"));
        ValuesThroughTheBinding(Path.Combine(root, "values"));
        ValuesOfTwoThreadsAtOnce(Path.Combine(root, "values of two threads"));
        WaitLimitAndInterrupt(Path.Combine(root, "wait limit and interrupt"));
        KeepOpen(Path.Combine(root, "keep open"));
        ChangesPerObjectAndThread(Path.Combine(root, "changes"));

        Console.WriteLine(failures.Count == 0 ? "every check held" : failures.Count + " checks failed");
        return failures.Count == 0 ? 0 : 1;
    }

    // The name of the exception ACTION throws, "nothing" when none.
    static string Thrown(Action action)
    {
        try
        {
            action();
            return "nothing";
        }
        catch (Exception thrown)
        {
            return thrown.GetType().Name;
        }
    }

    // The message of the ArgumentOutOfRangeException ACTION throws,
    // "nothing" when it throws none.
    static string OutOfRangeMessage(Action action)
    {
        try
        {
            action();
            return "nothing";
        }
        catch (ArgumentOutOfRangeException thrown)
        {
            return thrown.Message;
        }
    }

    // Two objects, each on its own file in FOLDER, with a table "rows".
    static QuorvelDatabase[] TwoObjects(string folder)
    {
        Directory.CreateDirectory(folder);
        var objects = new[] { new QuorvelDatabase("a.db", folder), new QuorvelDatabase("b.db", folder) };
        foreach (var db in objects)
        {
            Check(db.CreateTable("CREATE TABLE rows(owner TEXT, n INTEGER);"), "CreateTable on " + db.Path);
        }
        return objects;
    }

    // What a fresh object on NAME finds in its file: "owner:count" of
    // every owner.
    static string Owners(string folder, string name)
    {
        return new QuorvelDatabase(name, folder).GetData(
            "SELECT group_concat(o, ',') FROM (SELECT owner || ':' || count(*) AS o FROM rows GROUP BY owner ORDER BY owner);");
    }

    static void ObjectsKeepTheirOwnFiles(string folder)
    {
        // Made a, then b (which set the library's location last), then used
        // one after the other from this thread.
        var objects = TwoObjects(folder);
        QuorvelDatabase a = objects[0], b = objects[1];
        Equal(a.UpdateValue("INSERT INTO rows VALUES ('a', 1);"), true, "a inserts after b was made");
        Equal(b.UpdateValue("INSERT INTO rows VALUES ('b', 1);"), true, "b inserts");
        Equal(b.UpdateValue("INSERT INTO rows VALUES ('b', 2);"), true, "b inserts again");
        Equal(a.CountRows("SELECT count(*) FROM rows;"), 1L, "a.CountRows reads a.db");
        Equal(a.Path, Path.Combine(folder, "a.db"), "a.Path is a.db");
        Equal(Owners(folder, "a.db"), "a:1", "a's rows, and only they, are in a.db");
        Equal(Owners(folder, "b.db"), "b:2", "b's rows, and only they, are in b.db");
    }

    static void ObjectsOnSeveralThreads(string folder)
    {
        // On each file a writer and a reader, the reader of a.db an object
        // of its own, all four threads at once, each object putting its
        // file in force on its own thread.  WAL keeps the reader and
        // the writer of a file from waiting on each other in the library,
        // and a connection of the test's, open throughout, keeps every call
        // from being the file's last connection, whose closing would
        // checkpoint and hold up the next call's opening.
        const int rounds = 100;
        var objects = TwoObjects(folder);
        var keepers = new List<Connection>();
        foreach (var db in objects)
        {
            Check(db.CreateTable("PRAGMA journal_mode = WAL;"), "WAL on " + db.Path);
            keepers.Add(new Connection(db.Path, "SELECT count(*) FROM rows;"));
        }
        var wrong = new List<string>();
        var start = new Barrier(4);
        Action<string, QuorvelDatabase> write = (owner, db) =>
        {
            start.SignalAndWait();
            for (int n = 0; n < rounds; ++n)
            {
                var got = string.Join("|", db.UpdateValue("INSERT INTO rows VALUES ('" + owner + "', " + n + ");"),
                    db.GetData("SELECT owner || ':' || n FROM rows WHERE n = " + n + ";"),
                    db.CountRows("SELECT count(*) FROM rows;"),
                    db.Path);
                var expected = string.Join("|", true, owner + ":" + n, n + 1, Path.Combine(folder, owner + ".db"));
                if (got != expected)
                {
                    lock (wrong) wrong.Add(got + " (expected " + expected + ")");
                }
            }
        };
        Action<string, QuorvelDatabase> read = (owner, db) =>
        {
            start.SignalAndWait();
            for (int n = 0; n < rounds; ++n)
            {
                string owners = db.GetDateTime("SELECT group_concat(DISTINCT owner) FROM rows;");
                long count = db.CountRows("SELECT count(*) FROM rows;");
                if ((owners != "" && owners != owner) || count < 0 || count > rounds)
                {
                    lock (wrong) wrong.Add("a reader of " + owner + ".db found " + owners + ", " + count);
                }
            }
        };
        var threads = new List<Thread>
        {
            new Thread(() => write("a", objects[0])),
            new Thread(() => read("a", new QuorvelDatabase("a.db", folder))),
            new Thread(() => write("b", objects[1])),
            new Thread(() => read("b", objects[1])),
        };
        threads.ForEach(t => t.Start());
        threads.ForEach(t => t.Join());
        keepers.ForEach(k => k.Dispose());
        Equal(wrong.FirstOrDefault(), null, "a writer and a reader on each of two files: every result right over " + rounds + " rounds");
        Equal(Owners(folder, "a.db"), "a:" + rounds, "a.db holds a's rows only, every one");
        Equal(Owners(folder, "b.db"), "b:" + rounds, "b.db holds b's rows only, every one");
    }

    static void LastErrorPerObjectAndThread(string folder)
    {
        var objects = TwoObjects(folder);
        QuorvelDatabase a = objects[0], b = objects[1];
        Equal(a.LastError, "", "LastError is empty after a call that succeeded");
        Equal(a.UpdateValue("INSERT INTO nowhere VALUES (1);"), false, "a change on a missing table fails");
        Equal(a.LastError, "UpdateValueinDB: no such table: nowhere", "LastError names the function and SQLite's reason");
        Equal(b.CountRows("SELECT count(*) FROM rows;"), 0L, "another object's call succeeds");
        Equal(a.LastError, "UpdateValueinDB: no such table: nowhere", "... and leaves a's LastError alone");
        string seenThere = "not read";
        var other = new Thread(() =>
        {
            seenThere = a.LastError;
            a.CountRows("SELECT 1;");
        });
        other.Start();
        other.Join();
        Equal(seenThere, null, "another thread does not see this thread's LastError");
        Equal(a.LastError, "UpdateValueinDB: no such table: nowhere", "... nor change it by its own call");
        Equal(a.GetData("SELECT x FROM nowhere;") + "|" + a.LastError, "|GetDATAfromDB: no such table: nowhere",
              "a failed query: an empty text and the reason");
        Equal(a.CreateTable("CREATE TABLE more(x);"), true, "a call that succeeds");
        Equal(a.LastError, "", "... empties LastError again");

        // The one place the binding throws on a false result: the
        // exception carries the library's reason.
        var refusals = new[]
        {
            Tuple.Create("an empty folder", "c.db", "", "QuorvelSetThreadLocation: the folder is empty"),
            Tuple.Create("an empty name", "", folder, "QuorvelSetThreadLocation: the name is empty"),
        };
        foreach (var r in refusals)
        {
            string message = "no exception";
            try
            {
                new QuorvelDatabase(r.Item2, r.Item3);
            }
            catch (InvalidOperationException refused)
            {
                message = refused.Message;
            }
            Equal(message.EndsWith(": " + r.Item4, StringComparison.Ordinal), true, r.Item1 + " is refused with the reason: " + message);
        }
        Equal(a.CountRows("SELECT count(*) FROM rows;") + " " + a.Path, "0 " + Path.Combine(folder, "a.db"),
              "... and a refusal on this thread leaves a's file in force for a");

        // A name with a relative folder, as SetDBPath takes it: below the
        // folder given (below the default folder alike: the Python and Node
        // tests check that one, in a default folder of their own).
        Directory.CreateDirectory(Path.Combine(folder, "sub"));
        var below = new QuorvelDatabase("sub/c.db", folder);
        Equal(below.Path, Path.Combine(folder, "sub", "c.db"), "a relative folder goes below the folder given");
        Equal(below.CreateTable("CREATE TABLE t(x);") && File.Exists(Path.Combine(folder, "sub", "c.db")), true,
              "... and the file is made there");
        var missing = new QuorvelDatabase("nosuch/c.db", folder);
        Equal(missing.CreateTable("CREATE TABLE t(x);") + " " + missing.LastError,
              "False CreateTableinDB: cannot open " + Path.Combine(folder, "nosuch", "c.db") + ": the folder "
              + Path.Combine(folder, "nosuch") + " does not exist", "a missing folder is named");
        string ends = "no exception";
        try
        {
            new QuorvelDatabase("sub/", folder);
        }
        catch (ArgumentException refused)
        {
            ends = refused.Message;
        }
        Equal(ends.StartsWith("the name ends with a separator: it names no file", StringComparison.Ordinal), true,
              "a name that ends with a separator is refused: " + ends);
    }

    [DllImport("libc", SetLastError = true)]
    static extern IntPtr readlink([MarshalAs(UnmanagedType.LPUTF8Str)] string path, byte[] buffer, IntPtr size);

    // How many descriptors of this process are open on PATH: one more than
    // the test's own connections while a call of the library is inside.
    static int OpenedHere(string path)
    {
        int count = 0;
        var buffer = new byte[4096];
        foreach (string fd in Directory.GetFiles("/proc/self/fd"))
        {
            long length = readlink(fd, buffer, (IntPtr)buffer.Length).ToInt64();
            if (length > 0 && System.Text.Encoding.UTF8.GetString(buffer, 0, (int)length) == path)
            {
                ++count;
            }
        }
        return count;
    }

    // A connection of the test's own to a database file, through the SQLite
    // the library uses, that runs SQL and keeps the file open until
    // disposed: with "BEGIN IMMEDIATE" it holds the file's write lock, so
    // that writers wait and readers go on.
    sealed class Connection : IDisposable
    {
        const string Sqlite = "libsqlite3.so.0";

        [DllImport(Sqlite, CallingConvention = CallingConvention.Cdecl)]
        static extern int sqlite3_open([MarshalAs(UnmanagedType.LPUTF8Str)] string path, out IntPtr db);

        [DllImport(Sqlite, CallingConvention = CallingConvention.Cdecl)]
        static extern int sqlite3_exec(IntPtr db, [MarshalAs(UnmanagedType.LPUTF8Str)] string sql,
                                       IntPtr callback, IntPtr argument, IntPtr error);

        [DllImport(Sqlite, CallingConvention = CallingConvention.Cdecl)]
        static extern int sqlite3_close(IntPtr db);

        IntPtr db;

        public Connection(string path, string sql)
        {
            Check(sqlite3_open(path, out db) == 0 && sqlite3_exec(db, sql, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero) == 0,
                  "the test's connection runs " + sql);
        }

        public void Dispose()
        {
            if (db != IntPtr.Zero)
            {
                sqlite3_close(db);   // ends an open transaction
                db = IntPtr.Zero;
            }
        }
    }

    // Polls a state of other threads (a call inside the library, a thread
    // ended); the deadline only keeps a call held back wrongly from hanging
    // the run.
    static bool WaitUntil(Func<bool> condition)
    {
        var clock = Stopwatch.StartNew();
        while (!condition())
        {
            if (clock.Elapsed > TimeSpan.FromSeconds(60))
            {
                return false;
            }
            Thread.Sleep(2);
        }
        return true;
    }

    // Runs CALL on a thread of its own, recording in FINISHED what it
    // returned once it has.
    static Thread Start(List<string> finished, string what, Func<object> call)
    {
        var thread = new Thread(() =>
        {
            object result = call();
            lock (finished) finished.Add(what + ": " + result);
        });
        thread.IsBackground = true;
        thread.Start();
        return thread;
    }

    static string Finished(List<string> finished)
    {
        lock (finished) return string.Join(", ", finished.OrderBy(f => f, StringComparer.Ordinal));
    }

    // What a call should give: a case of a table.
    static Tuple<string, Func<string>, string> Case(string what, Func<string> call, string expected)
    {
        return Tuple.Create(what, call, expected);
    }

    static void CallsBesideACallOnABusyFile(string folder)
    {
        var objects = TwoObjects(folder);
        QuorvelDatabase a = objects[0], b = objects[1], a2 = new QuorvelDatabase("a.db", folder);
        var finished = new List<string>();
        using (var holder = new Connection(a.Path, "BEGIN IMMEDIATE;"))
        {
            int opened = OpenedHere(a.Path);   // the holder's
            var writer = Start(finished, "a writes", () => a.UpdateValue("INSERT INTO rows VALUES ('a', 1);"));
            Check(WaitUntil(() => OpenedHere(a.Path) > opened), "a's write is inside the library, on the busy a.db");
            // Each call on another thread, with whether the write had
            // finished when it returned.
            var cases = new[]
            {
                Case("a write on another file", () => b.UpdateValue("INSERT INTO rows VALUES ('b', 1);").ToString(), "True"),
                Case("... read back", () => b.CountRows("SELECT count(*) FROM rows;").ToString(), "1"),
                Case("the path of the waiting object", () => a.Path, Path.Combine(folder, "a.db")),
                Case("its last error, on a thread that made no call on it", () => a.LastError, null),
                Case("a new object on the busy file", () => new QuorvelDatabase("a.db", folder).Path, Path.Combine(folder, "a.db")),
                Case("a count by another object on a.db", () => a2.CountRows("SELECT count(*) FROM rows;").ToString(), "0"),
                Case("a query of that object that fails", () => a2.GetData("SELECT x FROM nowhere;"), ""),
                Case("... and its last error", () => a2.LastError, "GetDATAfromDB: no such table: nowhere"),
            };
            var returned = new List<string>();
            var beside = new Thread(() =>
            {
                foreach (var c in cases)
                {
                    string got = c.Item2();
                    returned.Add(c.Item1 + ": " + (got ?? "null") + (Finished(finished) == "" ? "" : " after the write finished"));
                }
            });
            beside.IsBackground = true;
            beside.Start();
            Check(WaitUntil(() => !beside.IsAlive), "the calls beside the waiting write returned");
            Equal(string.Join("\n", returned), string.Join("\n", cases.Select(c => c.Item1 + ": " + (c.Item3 ?? "null"))),
                  "beside a write waiting on a busy file: calls on another file and on that file, paths and last errors, before the write ends");
            holder.Dispose();
            Check(WaitUntil(() => !writer.IsAlive), "the write ends once the lock is gone");
            Equal(Finished(finished), "a writes: True", "... and succeeds");
            Equal(Owners(folder, "a.db"), "a:1", "... in a.db");
            Equal(Owners(folder, "b.db"), "b:1", "b's row is in b.db");
        }
    }

    static void PlainCallsOnAnotherThread(string folder)
    {
        // Another thread sets the process's location to c.db and writes there
        // through QuorvelNative, while an object on a.db writes from this
        // thread: neither row lands in the other's file.
        const int rounds = 200;
        QuorvelDatabase a = TwoObjects(folder)[0];
        string cPath = Path.Combine(folder, "c.db");
        var wrong = new List<string>();
        var start = new Barrier(2);
        var plain = new Thread(() =>
        {
            bool ready = QuorvelNative.SetDBPath("c.db") && QuorvelNative.SetCustomPath(folder)
                && QuorvelNative.CreateTableinDB("CREATE TABLE rows(owner TEXT, n INTEGER);");
            start.SignalAndWait();
            for (int n = 0; ready && n < rounds; ++n)
            {
                string got = QuorvelNative.UpdateValueinDB("INSERT INTO rows VALUES ('plain', " + n + ");") + "|"
                    + QuorvelNative.CountRowsinDB("SELECT count(*) FROM rows;") + "|" + QuorvelNative.Text(QuorvelNative.GetDBPath());
                string expected = "True|" + (n + 1) + "|" + cPath;
                if (got != expected)
                {
                    lock (wrong) wrong.Add("plain: " + got + " (expected " + expected + ")");
                }
            }
            if (!ready)
            {
                lock (wrong) wrong.Add("plain: c.db not set up");
            }
        });
        plain.Start();
        start.SignalAndWait();
        for (int n = 0; n < rounds; ++n)
        {
            string got = a.UpdateValue("INSERT INTO rows VALUES ('a', " + n + ");") + "|" + a.CountRows("SELECT count(*) FROM rows;");
            string expected = "True|" + (n + 1);
            if (got != expected)
            {
                lock (wrong) wrong.Add("object: " + got + " (expected " + expected + ")");
            }
        }
        plain.Join();
        Equal(wrong.FirstOrDefault(), null, "plain calls on the process's location beside an object on its own: every result right");
        Equal(Owners(folder, "a.db"), "a:" + rounds, "a.db holds the object's rows only");
        Equal(Owners(folder, "c.db"), "plain:" + rounds, "c.db holds the plain calls' rows only");
    }

    // An object on values.db in FOLDER, with the tables notes(id, body) and
    // cells(v).
    static QuorvelDatabase ValuesFile(string folder)
    {
        Directory.CreateDirectory(folder);
        var db = new QuorvelDatabase("values.db", folder);
        Check(db.CreateTable("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); CREATE TABLE cells(v);"),
              "CreateTable on " + db.Path);
        return db;
    }

    // The rows of notes and the reason: a value left bound on this thread
    // would fail this call, which has no parameter.
    static string NothingPending(QuorvelDatabase db) => db.CountRows("SELECT count(*) FROM notes;") + "|" + db.LastError;

    static void ValuesThroughTheBinding(string folder)
    {
        var db = ValuesFile(folder);
        var stored = new[]
        {
            Tuple.Create("a text with quotes and SQL in it", (object)"x'); DROP TABLE notes; --", "text 'x''); DROP TABLE notes; --'"),
            Tuple.Create("a text beyond ASCII", (object)"caf\u00e9 \u65e5\u672c \U0001F600", "text 'caf\u00e9 \u65e5\u672c \U0001F600'"),
            Tuple.Create("the largest long", (object)long.MaxValue, "integer 9223372036854775807"),
            Tuple.Create("the smallest long", (object)long.MinValue, "integer -9223372036854775808"),
            Tuple.Create("an int", (object)(-42), "integer -42"),
            Tuple.Create("a bool", (object)true, "integer 1"),
            Tuple.Create("a double", (object)2.5, "real 2.5"),
            Tuple.Create("null", (object)null, "null NULL"),
        };
        foreach (var c in stored)
        {
            Equal(db.UpdateValue("INSERT INTO cells VALUES (?);", c.Item2) + "|" + db.LastError, "True|", "a value: " + c.Item1);
            Equal(db.GetData("SELECT typeof(v) || ' ' || quote(v) FROM cells ORDER BY rowid DESC LIMIT 1;"), c.Item3,
                  "... stored as given");
            Equal(db.CountRows("SELECT count(*) FROM cells WHERE v IS ?;", c.Item2), 1L, "... and found by it");
        }
        Equal(db.CountRows("SELECT count(*) FROM sqlite_master WHERE name = 'notes';"), 1L,
              "the table a text names is still there");

        // Blobs, read back whole with hex(): NUL and 0xFF bytes would be cut
        // or changed on the way as a text.
        var blobs = new[]
        {
            Tuple.Create("a blob with NUL and 0xFF bytes", new byte[] { 0x00, 0xFF, 0x41, 0x00, 0x42, 0xFE, 0x00 }),
            Tuple.Create("an empty blob", new byte[0]),
        };
        foreach (var c in blobs)
        {
            Check(db.UpdateValue("DELETE FROM cells;"), "cells emptied for " + c.Item1);
            Equal(db.UpdateValue("INSERT INTO cells VALUES (?);", c.Item2) + "|" + db.LastError, "True|", c.Item1);
            Equal(db.GetData("SELECT typeof(v) || ' ' || length(v) FROM cells;"), "blob " + c.Item2.Length,
                  "... stored as a blob of its length");
            string hex = db.GetData("SELECT hex(v) FROM cells;");
            byte[] back = Enumerable.Range(0, hex.Length / 2).Select(i => Convert.ToByte(hex.Substring(2 * i, 2), 16)).ToArray();
            Equal(BitConverter.ToString(back), BitConverter.ToString(c.Item2), "... and read back with hex() byte for byte");
            Equal(db.CountRows("SELECT count(*) FROM cells WHERE v = ?;", c.Item2), 1L, "... and found by it");
        }
        Equal(db.CountRows("SELECT 7;", null) + "|" + db.LastError,
              "0|CountRowsinDB: a value for parameter 1, but the statement has 0 parameters",
              "(sql, null) passes one NULL value, not none");

        Equal(db.CountRows("SELECT ? + ?;", 2, 3), 5L, "CountRows binds its values");
        Equal(db.GetDateTime("SELECT ? || ' ' || ?;", "2026-12-22", "09:30:00"), "2026-12-22 09:30:00",
              "GetDateTime binds its values");
        Equal(db.GetData("SELECT ?2 || ?1;", "a", "b"), "ba", "GetData binds its values, ?NNN by its number");

        // The second value refused: had the first been bound, the next call
        // would fail on it.
        var refused = new[]
        {
            Tuple.Create("an object", new object()),
            Tuple.Create("a list of bytes", (object)new List<byte> { 1 }),
            Tuple.Create("a decimal", (object)1.5m),
            Tuple.Create("a text with a NUL", (object)"a\0b"),
            Tuple.Create("a text with a lone surrogate", (object)"a\ud800"),
        };
        foreach (var c in refused)
        {
            Equal(Thrown(() => db.UpdateValue("INSERT INTO notes(body, id) VALUES (?, ?);", "fine", c.Item2)),
                  "ArgumentException", "a value refused: " + c.Item1);
            Equal(NothingPending(db), "0|", "... before anything was bound or run");
        }

        var mismatched = new[]
        {
            Case("a missing value", () => db.UpdateValue("INSERT INTO notes(id, body) VALUES (?, :body);", 7) + "|" + db.LastError,
                 "False|UpdateValueinDB: no value for parameter 2 (:body)"),
            Case("no value at all", () => db.UpdateValue("INSERT INTO notes(body) VALUES (?);") + "|" + db.LastError,
                 "False|UpdateValueinDB: no value for parameter 1 (?)"),
            Case("an extra value", () => db.CountRows("SELECT ?;", 1, 2) + "|" + db.LastError,
                 "0|CountRowsinDB: a value for parameter 2, but the statement has 1 parameter"),
        };
        foreach (var c in mismatched)
        {
            Equal(c.Item2(), c.Item3, c.Item1 + ": the failure value and the reason");
            Equal(NothingPending(db), "0|", "... nothing run and nothing left bound");
        }
        // The values bound, then the SQL refused by the marshaller: the call
        // is never made.
        Equal(Thrown(() => db.GetData("SELECT ? || '\ud800';", "x")), "ArgumentException", "SQL the marshaller refuses");
        Equal(NothingPending(db), "0|", "... leaves no value bound");
    }

    static void ValuesOfTwoThreadsAtOnce(string folder)
    {
        var db = ValuesFile(folder);
        const int rounds = 200;
        var wrong = new List<string>();
        var start = new Barrier(2);
        Action<string> run = name =>
        {
            start.SignalAndWait();
            for (int n = 0; n < rounds; ++n)
            {
                string got = db.GetData("SELECT ? || ':' || ?;", name, n) + "|" + db.CountRows("SELECT ? * 2;", n)
                    + "|" + db.CountRows("SELECT 1;");   // none of the other thread's values
                string expected = name + ":" + n + "|" + 2 * n + "|1";
                if (got != expected)
                {
                    lock (wrong) wrong.Add(got + " (expected " + expected + ")");
                }
            }
        };
        var threads = new[] { new Thread(() => run("first")), new Thread(() => run("second thread")) };
        foreach (var t in threads) t.Start();
        foreach (var t in threads) t.Join();
        Equal(wrong.FirstOrDefault(), null, "two threads binding values on one object: each sees its own");
    }

    static void WaitLimitAndInterrupt(string folder)
    {
        var objects = TwoObjects(folder);
        QuorvelDatabase a = objects[0];
        const string insert = "INSERT INTO rows VALUES (?, ?);";
        try
        {
            using (new Connection(a.Path, "BEGIN EXCLUSIVE;"))
            {
                QuorvelDatabase.SetBusyTimeout(1000);
                string refusal = OutOfRangeMessage(() => QuorvelDatabase.SetBusyTimeout(-1));
                Check(refusal.StartsWith("QuorvelSetBusyTimeout: ", StringComparison.Ordinal),
                      "a negative busy timeout is refused with the library's reason");
                var finished = new List<string>();
                var writer = Start(finished, "a writes", () => a.UpdateValue(insert, "a", 1) + " " + a.LastError);
                Check(WaitUntil(() => !writer.IsAlive), "a write on a file another connection holds gives up");
                Equal(Finished(finished), "a writes: False UpdateValueinDB: database is busy: waited 1000 ms",
                      "... at the limit in force, with the reason");
            }
            Equal(Owners(folder, "a.db"), "", "... and a.db is unchanged");
        }
        finally
        {
            QuorvelDatabase.SetBusyTimeout(0);
        }

        const string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
        var cases = new[]
        {
            Tuple.Create("an endless query", (string)null, (Func<object>)(() => a.CountRows(endless) + " " + a.LastError),
                         "0 CountRowsinDB: interrupted"),
            Tuple.Create("a write waiting on a held file", "BEGIN IMMEDIATE;",
                         (Func<object>)(() => a.UpdateValue(insert, "a", 1) + " " + a.LastError), "False UpdateValueinDB: interrupted"),
        };
        foreach (var c in cases)
        {
            Connection holder = c.Item2 == null ? null : new Connection(a.Path, c.Item2);
            var finished = new List<string>();
            var target = Start(finished, c.Item1, c.Item3);
            // An interrupt before the call is inside the library has nothing
            // to stop, so it is repeated until the call returns.
            var stopped = new ManualResetEventSlim();
            var interrupter = new Thread(() =>
            {
                while (!stopped.IsSet)
                {
                    QuorvelDatabase.Interrupt();
                    Thread.Sleep(2);
                }
            });
            interrupter.IsBackground = true;
            interrupter.Start();
            Check(WaitUntil(() => !target.IsAlive), c.Item1 + ": stopped by Interrupt on another thread");
            stopped.Set();
            Check(WaitUntil(() => !interrupter.IsAlive), "... and every Interrupt returned");
            Equal(Finished(finished), c.Item1 + ": " + c.Item4, "... with the failure value and the reason");
            Equal(a.CountRows("SELECT count(*) FROM rows;") + " " + a.LastError, "0 ", "a call started afterwards runs normally");
            holder?.Dispose();
            Equal(Owners(folder, "a.db"), "", "... and a.db is unchanged");
        }
    }

    // With keep-open on, many calls give the same results and the file
    // stays open between them; at 0 it is let go; a negative value is
    // refused and the setting in force stays.
    // Changes and LastInsertRowid: what this object's last data call on this
    // thread changed, with a fresh connection for each call and a kept one.
    static void ChangesPerObjectAndThread(string folder)
    {
        var objects = TwoObjects(folder);
        QuorvelDatabase a = objects[0], b = objects[1];
        Func<string> seen = () => a.Changes + " " + a.LastInsertRowid;
        Func<long> lastRow = () => a.CountRows("SELECT max(rowid) FROM rows;");
        try
        {
            foreach (long keepOpen in new[] { 0L, 60000L })
            {
                QuorvelDatabase.SetKeepOpen(keepOpen);
                string mode = keepOpen == 0 ? " (a connection per call)" : " (keep-open)";
                long had = a.CountRows("SELECT count(*) FROM rows;");
                Check(a.CreateTable("DELETE FROM rows; INSERT INTO rows VALUES ('a', 1), ('a', 2);"), "a script" + mode);
                string script = seen();
                Equal(script, (had + 2) + " " + lastRow(), "... its statements' rows added up, and its last row" + mode);
                Check(a.UpdateValue("INSERT INTO rows VALUES (?, ?);", "a", 3), "an insert" + mode);
                long inserted = lastRow();
                Equal(seen(), "0 0", "... a query (the count of the last row) has changed nothing" + mode);
                Check(a.UpdateValue("INSERT INTO rows VALUES (?, ?);", "a", 4), "another insert" + mode);
                Equal(seen(), "1 " + (inserted + 1), "... one row, and its rowid" + mode);
                Check(a.UpdateValue("UPDATE rows SET n = n + 1 WHERE n > ?;", 1), "an update" + mode);
                Equal(seen(), "3 0", "... the rows it changed" + mode);
                Check(a.UpdateValue("UPDATE rows SET n = 0 WHERE n < 0;"), "an update that matches nothing" + mode);
                Equal(seen(), "0 0", "... is true with no row changed" + mode);
                Check(!a.UpdateValue("INSERT INTO rows VALUES ('a', 5); SELECT 1;"), "a second statement" + mode);
                Equal(a.LastError, "UpdateValueinDB: the text holds more than one statement (the second at byte 34): "
                      + "CreateTableinDB runs scripts", "... is refused with the reason" + mode);
                Equal(seen(), "0 0", "... and changes nothing" + mode);
                Check(a.UpdateValue("DELETE FROM rows WHERE n = 3;") && a.Changes == 1, "a delete" + mode);
                string before = seen();
                var other = new Thread(() => Check(a.UpdateValue("INSERT INTO rows VALUES ('t', 1);") && a.Changes == 1,
                                                   "another thread's insert, seen there" + mode));
                other.Start();
                other.Join();
                Check(b.UpdateValue("INSERT INTO rows VALUES ('b', 1);"), "another object's insert" + mode);
                Equal(seen(), before, "... leave this object's values on this thread" + mode);
            }
        }
        finally
        {
            QuorvelDatabase.SetKeepOpen(0);
        }
        Equal(new QuorvelDatabase("a.db", folder).Changes, null, "null before an object's first data call");
    }

    static void KeepOpen(string folder)
    {
        var objects = TwoObjects(folder);
        QuorvelDatabase a = objects[0], b = objects[1];
        Equal(OpenedHere(a.Path), 0, "keep-open off: nothing of a.db is held after a call");
        try
        {
            QuorvelDatabase.SetKeepOpen(60000);
            const int rounds = 200;
            var wrong = new List<string>();
            for (int n = 1; n <= rounds; ++n)
            {
                string got = a.UpdateValue("INSERT INTO rows VALUES (?, ?);", "a", n) + " " +
                             a.CountRows("SELECT count(*) FROM rows WHERE n <= ?;", n) + " " +
                             a.GetData("SELECT group_concat(DISTINCT owner) FROM rows;");
                if (got != "True " + n + " a")
                {
                    wrong.Add(n + ": " + got + " " + a.LastError);
                }
            }
            Equal(string.Join("; ", wrong), "", "keep-open on: every call gives the same results");
            Equal(OpenedHere(a.Path), 1, "... and a.db stays open between the calls");
            Equal(b.CountRows("SELECT count(*) FROM rows;"), 0L, "an object on b.db on the same thread reads b.db");
            string refusal = OutOfRangeMessage(() => QuorvelDatabase.SetKeepOpen(-1));
            Check(refusal.StartsWith("QuorvelSetKeepOpen: ", StringComparison.Ordinal),
                  "a negative idle time is refused with the library's reason: " + refusal);
            Equal(a.CountRows("SELECT count(*) FROM rows;"), (long)rounds, "... and the setting in force stays");
            Equal(OpenedHere(a.Path), 1, "... a.db still kept");
            QuorvelDatabase.SetKeepOpen(0);
            Equal(OpenedHere(a.Path) + OpenedHere(b.Path), 0, "keep-open set to 0 lets every file go");
            Equal(a.CountRows("SELECT count(*) FROM rows;"), (long)rounds, "... and the calls go on");
            Equal(OpenedHere(a.Path), 0, "... opening and closing the file");
        }
        finally
        {
            QuorvelDatabase.SetKeepOpen(0);
        }
    }
}
