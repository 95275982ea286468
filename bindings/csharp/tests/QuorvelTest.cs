// Runs every function of the C# binding against the built library and
// checks each result.  Exit status 0 when all hold, 1 otherwise.
//
//   mono QuorvelTest.exe FOLDER     (an empty folder for the database files)
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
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

        Console.WriteLine(failures.Count == 0 ? "every check held" : failures.Count + " checks failed");
        return failures.Count == 0 ? 0 : 1;
    }
}
