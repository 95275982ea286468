// SPDX-License-Identifier: MIT
// A host of the NuGet package's compiled binding: a session on FOLDER,
// printing one line per result, with the library loaded from LIBRARY when
// given.  Exit status 0 when all hold.
//
//   mono NuGetProbe.exe FOLDER [LIBRARY]
using System;
using Quorvel;

static class NuGetProbe
{
    static int failures;

    static void Check(bool holds, string what)
    {
        Console.WriteLine((holds ? "ok    " : "FAIL  ") + what);
        if (!holds)
        {
            failures++;
        }
    }

    static int Main(string[] args)
    {
        Console.WriteLine("binding: " + typeof(QuorvelDatabase).Assembly.Location);
        var db = new QuorvelDatabase("notes.db", args[0]);
        if (args.Length > 1)
        {
            string loaded = QuorvelNative.Load();
            Check(System.IO.Path.GetFullPath(loaded) == System.IO.Path.GetFullPath(args[1]), "the library loaded: " + loaded);
        }
        Check(db.Path == System.IO.Path.Combine(args[0], "notes.db"), "Path is FOLDER/notes.db: " + db.Path);
        Check(db.CreateTable("CREATE TABLE notes(body TEXT, n INTEGER);"), "CreateTable");
        Check(db.UpdateValue("INSERT INTO notes VALUES (?, ?);", "it's here", 7L), "UpdateValue with values");
        Check(db.CountRows("SELECT n FROM notes WHERE body = ?;", "it's here") == 7, "CountRows with a value");
        Check(db.GetData("SELECT body FROM notes;") == "it's here", "GetData");
        Check(!db.UpdateValue("INSERT INTO missing VALUES (1);"), "a failing UpdateValue gives false");
        Check(db.LastError != null && db.LastError.Contains("no such table: missing"), "LastError: " + db.LastError);
        return failures == 0 ? 0 : 1;
    }
}
