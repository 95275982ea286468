// Runs every function of the C# binding against the built library and
// checks each result.  Exit status 0 when all hold, 1 otherwise.
//
//   mono QuorvelTest.exe FOLDER     (an empty folder for the database files)
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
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
        ObjectsOnTwoThreads(Path.Combine(root, "two threads"));
        LastErrorPerObjectAndThread(Path.Combine(root, "last error"));

        Console.WriteLine(failures.Count == 0 ? "every check held" : failures.Count + " checks failed");
        return failures.Count == 0 ? 0 : 1;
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

    static void ObjectsOnTwoThreads(string folder)
    {
        const int rounds = 300;
        var objects = TwoObjects(folder);
        var wrong = new List<string>[] { new List<string>(), new List<string>() };
        var start = new Barrier(2);
        var threads = Enumerable.Range(0, 2).Select(i => new Thread(() =>
        {
            QuorvelDatabase db = objects[i];
            string owner = i == 0 ? "a" : "b";
            start.SignalAndWait();
            for (int n = 0; n < rounds; ++n)
            {
                var got = string.Join("|", db.UpdateValue("INSERT INTO rows VALUES ('" + owner + "', " + n + ");"),
                    db.GetData("SELECT owner || ':' || n FROM rows WHERE n = " + n + ";"),
                    db.GetDateTime("SELECT '" + owner + "' || count(*) FROM rows;"),
                    db.CountRows("SELECT count(*) FROM rows;"),
                    db.Path);
                var expected = string.Join("|", true, owner + ":" + n, owner + (n + 1), n + 1,
                    Path.Combine(folder, owner + ".db"));
                if (got != expected)
                {
                    wrong[i].Add(got + " (expected " + expected + ")");
                }
            }
        })).ToList();
        threads.ForEach(t => t.Start());
        threads.ForEach(t => t.Join());
        Equal(wrong[0].FirstOrDefault(), null, "thread on a.db: every result right over " + rounds + " rounds");
        Equal(wrong[1].FirstOrDefault(), null, "thread on b.db: every result right over " + rounds + " rounds");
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
        string message = "no exception";
        try
        {
            new QuorvelDatabase("c.db", "");
        }
        catch (InvalidOperationException refused)
        {
            message = refused.Message;
        }
        Equal(message.Contains("SetCustomPath: "), true, "an empty folder is refused with the reason: " + message);
    }
}
