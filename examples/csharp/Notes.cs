// Keeps notes in notes.db: in the folder given as the first argument, or in
// the default folder.  Build with bindings/csharp/Quorvel.cs:
//   mcs -out:Notes.exe Notes.cs Quorvel.cs && mono Notes.exe [FOLDER]
using System;
using System.Text;
using Quorvel;

static class Notes
{
    const string Note = "Grüße, 世界 ✓";
    const string Quoted = "it's here";      // a quote would end an SQL literal: bound, never spliced

    static int Main(string[] args)
    {
        Console.OutputEncoding = new UTF8Encoding(false);    // UTF-8 whatever the locale
        var db = args.Length > 0 ? new QuorvelDatabase("notes.db", args[0])
                                 : new QuorvelDatabase("notes.db");
        if (!db.CreateTable("CREATE TABLE IF NOT EXISTS notes(body TEXT);"))
            return Fail(db.LastError);
        long before = db.CountRows("SELECT count(*) FROM notes;");
        // Each note is a value bound to the ?, never part of the SQL.
        if (!db.UpdateValue("INSERT INTO notes VALUES (?);", Quoted) ||
            !db.UpdateValue("INSERT INTO notes VALUES (?);", Note))
            return Fail(db.LastError);                          // the change was not made
        long lastId = db.LastInsertRowid ?? 0;                  // the rowid the last insert gave its row
        long count = db.CountRows("SELECT count(*) FROM notes;");
        // The text is copied on this thread as the call returns: the string is ours.
        string previous = db.GetData("SELECT body FROM notes ORDER BY rowid DESC LIMIT 1 OFFSET 1;");
        string last = db.GetData("SELECT body FROM notes WHERE rowid = ?;", lastId);
        if (count != before + 2 || previous != Quoted || last != Note)
            return Fail("unexpected: " + count + " notes, last: " + last);
        Console.WriteLine(db.Path + ": " + count + " notes, last: " + last);
        return 0;
    }

    static int Fail(string why)
    {
        Console.Error.WriteLine(why);
        return 1;
    }
}
