/* Keeps notes in notes.db: in the folder given as the first argument, or in
** the default folder.  Build: cc notes.c $(pkg-config --cflags --libs quorvel) */
#include <quorvel.h>
#include <stdio.h>
#include <string.h>

static const char note[] = "Grüße, 世界 ✓";   /* this file is UTF-8 */
static const char quoted[] = "it's here";      /* a quote ends an SQL literal */

/* A call failed: say why, with the library's reason for this thread's
** latest call (it names the function), and end. */
static int fail(void)
{
    fprintf(stderr, "failed: %s\n", QuorvelLastError());
    return 1;
}

int main(int argc, char **argv)
{
    if (!SetDBPath("notes.db") || (argc > 1 && !SetCustomPath(argv[1])))
        return fail();
    if (!CreateTableinDB("CREATE TABLE IF NOT EXISTS notes(body TEXT);"))
        return fail();                     /* e.g. a folder that does not exist */
    int64_t before = CountRowsinDB("SELECT count(*) FROM notes;");
    if (*QuorvelLastError() != '\0')       /* "" after a success, so 0 is a count */
        return fail();
    /* The texts go in as values bound to the ?, never into the SQL: each
    ** value is for this thread's next data call only. */
    if (!QuorvelBindText(1, quoted) || !UpdateValueinDB("INSERT INTO notes VALUES (?);") ||
        !QuorvelBindText(1, note) || !UpdateValueinDB("INSERT INTO notes VALUES (?);"))
        return fail();                     /* the change was not made */
    /* What the last insert did: one row, and the rowid it was given. */
    int64_t lastId = QuorvelLastInsertRowid();
    if (QuorvelChanges() != 1 || lastId == 0)
        return fail();
    int64_t count = CountRowsinDB("SELECT count(*) FROM notes;");
    /* The text is the library's until this thread's next GetDATAfromDB
    ** call: use it now or copy it. */
    int kept = strcmp(GetDATAfromDB("SELECT body FROM notes ORDER BY rowid DESC LIMIT 1 OFFSET 1;"),
                      quoted) == 0;
    if (!QuorvelBindInteger(1, lastId))
        return fail();
    const char *last = GetDATAfromDB("SELECT body FROM notes WHERE rowid = ?;");
    if (count != before + 2 || !kept || strcmp(last, note) != 0) {
        fprintf(stderr, "unexpected: %lld notes, last: %s\n", (long long)count, last);
        return 1;
    }
    printf("%s: %lld notes, last: %s\n", GetDBPath(), (long long)count, last);
    return 0;
}
