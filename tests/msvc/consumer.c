/* A host built the way an MSVC project builds one: compiled for the MSVC
** ABI from quorvel.h alone and linked against Quorvel.lib, with no C
** runtime (its own entry point and the few Win32 declarations it needs).
** It calls the location and data functions and checks their results.  Exit status 0
** when every check holds; otherwise the number of the first that failed.
**
**   consumer.exe FOLDER      (an existing folder, given with backslashes) */
#include <quorvel.h>

typedef void *HANDLE;
typedef unsigned long DWORD;
typedef int BOOL;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD which);
__declspec(dllimport) BOOL __stdcall WriteFile(HANDLE file, const void *data, DWORD size, DWORD *written,
                                               void *overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) char *__stdcall GetCommandLineA(void);
#define STD_OUTPUT_HANDLE ((DWORD)-11)

/* The compiler refers to _fltused in every program that uses floating point
** (here the double of QuorvelBindReal), and the C runtime defines it: a
** program linked without one defines it itself. */
int _fltused = 0;

static unsigned int length(const char *text)
{
    unsigned int n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    return n;
}

static void say(const char *text)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length(text), &written, 0);
}

static int same(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

/* The first argument of the command line: the text after the program's
** name, without quotes. */
static char folder[1024];
static const char *first_argument(void)
{
    const char *line = GetCommandLineA();
    if (*line == '"') {
        for (++line; *line != '\0' && *line != '"'; ++line) {
        }
        if (*line == '"') {
            ++line;
        }
    } else {
        while (*line != '\0' && *line != ' ') {
            ++line;
        }
    }
    while (*line == ' ') {
        ++line;
    }
    unsigned int n = 0;
    for (; *line != '\0' && n + 1 < sizeof folder; ++line) {
        if (*line != '"') {
            folder[n++] = *line;
        }
    }
    folder[n] = '\0';
    return folder;
}

static char expected_path[1100];

static unsigned int check(int holds, unsigned int number, const char *what)
{
    say(holds ? "ok    " : "FAIL  ");
    say(what);
    say("\n");
    return holds ? 0 : number;
}

/* A boolean result read as the byte it is: exactly 1 or 0. */
typedef unsigned char (*ByteResult)(const char *);

void __stdcall start(void)
{
    const char *dir = first_argument();
    unsigned int failed = 0;
    unsigned int n = 0;
    unsigned int i = 0;

    for (i = 0; dir[i] != '\0'; ++i) {
        expected_path[n++] = dir[i];
    }
    const char *name = "msvc.db";
    expected_path[n++] = '\\';
    for (i = 0; name[i] != '\0'; ++i) {
        expected_path[n++] = name[i];
    }
    expected_path[n] = '\0';

#define CHECK(condition) \
    if (failed == 0) failed = check((condition), __LINE__, #condition)
    CHECK(SetDBPath(0) == false);
    CHECK(SetDBPath(name) == true);
    CHECK(SetCustomPath(dir) == true);
    CHECK(same(GetDBPath(), expected_path));
    CHECK(UpdateValueinDB("CREATE TABLE t(x);") == false); /* no file yet */
    CHECK(CreateTableinDB("CREATE TABLE t(x TEXT); CREATE TABLE n(v INTEGER);") == true);
    CHECK(CreateTableinDB("NOT SQL;") == false);
    CHECK(UpdateValueinDB("INSERT INTO t VALUES ('from MSVC');") == true);
    CHECK(UpdateValueinDB("INSERT INTO nowhere VALUES (1);") == false);
    CHECK(CountRowsinDB("SELECT 9223372036854775807;") == INT64_MAX);
    CHECK(CountRowsinDB("SELECT -9223372036854775808;") == INT64_MIN);
    CHECK(CountRowsinDB("SELECT count(*) FROM t;") == 1);
    CHECK(same(GetDATAfromDB("SELECT x FROM t;"), "from MSVC"));
    CHECK(same(GetDateTimeOfDB("SELECT '2026-12-23 10:00:00';"), "2026-12-23 10:00:00"));
    CHECK(same(GetDATAfromDB("SELECT x FROM t;"), "from MSVC"));
    CHECK(((ByteResult)(void *)UpdateValueinDB)("INSERT INTO nowhere VALUES (1);") == 0);
    CHECK(((ByteResult)(void *)UpdateValueinDB)("INSERT INTO t VALUES ('again');") == 1);
    /* What the change did, read before the next data call replaces it. */
    int64_t changed = QuorvelChanges();
    int64_t inserted = QuorvelLastInsertRowid();
    CHECK(changed == 1);
    CHECK(inserted == CountRowsinDB("SELECT max(rowid) FROM t;"));
    CHECK(UpdateValueinDB("UPDATE t SET x = x || '.';") == true);
    changed = QuorvelChanges();
    inserted = QuorvelLastInsertRowid();
    CHECK(changed == CountRowsinDB("SELECT count(*) FROM t;") && inserted == 0);
    CHECK(sizeof(SetDBPath(0)) == 1);
    CHECK(QuorvelBindReal(1, 2.5) == true);
    CHECK(same(GetDATAfromDB("SELECT ?1 * 2;"), "5.0"));
    say(failed == 0 ? "every check held\n" : "a check failed\n");
    ExitProcess(failed);
}
