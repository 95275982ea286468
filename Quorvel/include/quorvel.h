/*
** quorvel.h -- the interface of the Quorvel library.
**
** Quorvel keeps a host application's data in one SQLite database file.  The
** host names the file (and, if it wishes, the folder that holds it), then
** hands the library SQL text: a script that creates tables, one statement
** that changes data, a query that yields an integer, or a query that yields
** one text.
**
** GENERAL RULES
**
**   Text.  Every argument and every returned text is a NUL-terminated narrow
**   string in UTF-8.  SQL text is handed to SQLite unchanged.  File names and
**   folders are UTF-8 too, on every platform.
**
**   Ownership.  No function keeps a pointer to its argument beyond the call;
**   the host may release its texts as soon as a call returns.  A returned
**   text pointer belongs to the library.  The host never writes or frees it.
**   It stays valid, its text unchanged, until the next call of the SAME
**   function, or until the library is unloaded.  Calls of the other
**   functions leave it alone.
**
**   One call at a time.  All state lives in one process-wide object, so
**   calls must not overlap.  A host that calls the library from several
**   threads serialises the calls itself.
**
**   One connection per call.  Every data call (CreateTableinDB,
**   UpdateValueinDB, CountRowsinDB, GetDateTimeOfDB, GetDATAfromDB) opens the
**   database file, switches foreign-key enforcement on, runs its SQL and
**   closes the file again.
**
**   Sharing SQLite with the host.  The library uses the SQLite of the
**   process (on Linux the system's libsqlite3, on Windows the sqlite3.dll
**   that is loaded).  After its close, a data call calls sqlite3_shutdown()
**   only when SQLite holds no memory at all (sqlite3_memory_used() == 0):
**   no connection, statement, registered extension or cache of anyone in
**   the process is alive.  Otherwise SQLite stays initialised, and the
**   host's own connections, threads and sqlite3_auto_extension()
**   registrations are left alone.  (A host that switched SQLite's memory
**   statistics off with SQLITE_CONFIG_MEMSTATUS makes SQLite report 0 at all
**   times: it must then not use SQLite across a call into Quorvel.  The check
**   and the shutdown are two SQLite calls: a host thread that opens its first
**   connection at that very moment races with them.)  A call whose open
**   fails has no file to close and leaves SQLite initialised.
**
**   Waiting.  While another connection holds the database busy or locked,
**   a data call waits on the caller's thread in steps of 500 milliseconds,
**   with no limit, and then carries on.  No SQLite busy handler is used.
**   Under heavy contention one call can wait many seconds, and the waiting
**   is not fair: a writer can wait while others make many changes.
**
**   Deadlock with the host's own transaction.  A host that holds a
**   transaction open on the same file in the same process (its own
**   connection with an open write transaction, a query it has not read to
**   the end, Python's implicit transaction before commit()) and then calls
**   the library waits forever: the library waits for a lock its own host
**   holds.  Commit, finish or close first.
**
**   Diagnostics.  The only output is the line "Failed.\n" on the standard
**   error stream, written by CountRowsinDB, GetDateTimeOfDB and GetDATAfromDB
**   for every step of their query that fails.
**
**   Changes that fail.  A change statement that fails keeps nothing under
**   SQLite's default conflict rule (ABORT).  Under OR FAIL, and when a
**   trigger calls RAISE(FAIL), SQLite keeps the rows the statement changed
**   before the failure: the call still reports its failure value.
**
**   Disk failures.  When the disk fails to sync during a commit, SQLite
**   itself cannot tell whether the commit reached the disk: in WAL mode the
**   change of a call that returned its failure value can be found in the
**   file later.
**
**   Failure.  Functions report failure only through their results; no error
**   code or message is kept.  No call lets an exception escape, and running
**   out of memory gives the function's failure value with no connection left
**   open.
**
** LOCATION
**
**   The database file is <folder><separator><name>, where the separator is
**   "\" on Windows and "/" elsewhere.  SetDBPath() sets the name and the
**   default folder:
**     Windows: the user's roaming application-data folder + "\Orvane\Velto"
**     Linux:   $XDG_DATA_HOME (when it is an absolute path), otherwise
**              $HOME/.local/share (HOME from the password database when it
**              is unset or empty), + "/Orvane/Velto"
**   Both sub-folders are created (mode 0700 on Linux) when missing.
**
**   Path length.  On Linux SQLite opens paths of at most 512 bytes once it
**   has made them absolute (a relative path is taken from the current
**   folder), and the name of the rollback journal, the path + "-journal",
**   must fit too: the longest usable path is 504 bytes.  A longer one fails
**   like a file that cannot be opened.
*/
#ifndef QUORVEL_H
#define QUORVEL_H

#ifdef __cplusplus
#include <cstdint>
extern "C" {
#else
#include <stdbool.h>
#include <stdint.h>
#endif

/*
** QUORVEL_API marks the exported functions.  Hosts need not define anything.
*/
#if defined(_WIN32)
#  if defined(QUORVEL_BUILDING_LIBRARY)
#    define QUORVEL_API __declspec(dllexport)
#  else
#    define QUORVEL_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define QUORVEL_API __attribute__((visibility("default")))
#else
#  define QUORVEL_API
#endif

/*
** The version of this interface, matching the library's file version.
*/
#define QUORVEL_VERSION "2.0.0.7"

/*
** The most failed steps (steps that fail for any reason other than a busy or
** locked database) that CountRowsinDB, GetDateTimeOfDB and GetDATAfromDB
** accept from a read-only query before they give up on it.  They are counted
** over the whole query, rows in between or not: the step after a failure
** starts the query again from its first row.  A statement that writes
** (INSERT ... RETURNING, say) is never stepped again after a failed step,
** since that would apply its change again: its first failure ends it.  Busy
** or locked steps are retried after a 500 ms pause without limit and are not
** counted.  A query that gives up returns the failure value: 0 or an empty
** text.
*/
#define QUORVEL_MAX_FAILED_STEPS 5

/*
** BOOLEAN RESULTS are one byte wide (C bool / C++ bool: 1 true, 0 false).
** Read them as a one-byte type (ctypes.c_bool, [return: MarshalAs(U1)]), not
** as a four-byte integer.
*/

/*
** SetDBPath -- name the database file and select the default folder.
**
** Stores a copy of NAME as the file name and replaces the folder (a folder
** set by SetCustomPath() included) with the default folder, creating its two
** sub-folders when missing.  The default folder is looked up again on every
** call.  When the user's folder cannot be found, the folder becomes empty.
**
** Returns true when the name was stored (also when the folder lookup
** failed); false for a null NAME or when the library is not loaded
** properly, in which case nothing changes.
*/
QUORVEL_API bool SetDBPath(const char *name);

/*
** SetCustomPath -- replace the folder with one of the host's choosing.
**
** Stores a copy of FOLDER as it is: it is not tested, created or given a
** separator.  The file name is left alone.  Call it after SetDBPath(), which
** always selects the default folder again.
**
** Returns true when the folder was stored; false for a null FOLDER or when
** the library is not loaded properly, in which case nothing changes.
*/
QUORVEL_API bool SetCustomPath(const char *folder);

/*
** GetDBPath -- the path of the database file.
**
** Returns folder + separator + name, built anew from the settings in force
** (before any setting: the separator alone).  The text belongs to the library
** and stays valid until the next GetDBPath() call.  Never returns null: when
** the library is not loaded properly it returns an empty text.
*/
QUORVEL_API const char *GetDBPath(void);

/*
** CreateTableinDB -- run a whole SQL script, creating the file if missing.
**
** Runs every statement of SQL in order; result rows are dropped.  The first
** statement that fails ends the script; statements before it that were not
** inside a transaction keep their work.  When a statement meets a busy or
** locked database the call waits and resumes with that statement; when the
** statement lies inside a transaction the script opened, that transaction
** is rolled back and the script resumes with the statement that opened it.
** No statement that completed is run twice.
**
** Returns true when every statement ran and the script left no
** transaction open (an empty script included); false when the file cannot
** be opened or created, a statement fails, SQL is null, or the library is
** not loaded properly.  A script that opens a transaction (BEGIN, SAVEPOINT)
** and does not end it is rolled back and gives false: the library does not
** commit on the host's behalf.
*/
QUORVEL_API bool CreateTableinDB(const char *sql);

/*
** UpdateValueinDB -- run the first statement of SQL once, on an existing file.
**
** Only the first statement of SQL is compiled and stepped once: a change
** statement runs to its end, a query yields its first row, which is dropped.
** The rest of the text is ignored.  The file is never created.
**
** Returns true when the statement ran (or SQL holds no statement); false
** when the file is missing or cannot be opened, the statement does not
** compile, its step fails (a constraint or foreign-key violation, a runtime
** error), SQL is null, or the library is not loaded properly.  A false
** result means the change was not made, except what OR FAIL and RAISE(FAIL)
** keep by SQLite's rules (see "Changes that fail" above).
*/
QUORVEL_API bool UpdateValueinDB(const char *sql);

/*
** CountRowsinDB -- the integer value of a query, typically a row count.
**
** Steps the first statement of SQL to its end and returns the value of the
** last column of the last row.  The column's text is converted as atoi()
** reads it (leading white space, an optional sign, decimal digits up to the
** first other character; a NULL value or a text with no digits gives 0),
** saturating at the limits of int64_t.
**
** Returns 0 when the query yields no row, and on every failure: a missing or
** unopenable file, a statement that does not compile, a query that gives up
** after failed steps (QUORVEL_MAX_FAILED_STEPS), a statement that writes
** whose step fails, a null SQL, a library not loaded properly.  A 0 is
** therefore not proof of success.  Failed steps followed by rows and the
** query's end still give the last column of the last row.
*/
QUORVEL_API int64_t CountRowsinDB(const char *sql);

/*
** GetDateTimeOfDB -- the text value of a query, typically a date and time.
**
** Steps the first statement of SQL to its end and returns the text of the
** last column of the last row, up to its first NUL byte (a NULL value gives
** an empty text).  The text belongs to the library and stays valid until the
** next GetDateTimeOfDB() call.
**
** Results: an empty text when the query yields no row, does not compile,
** gives up after failed steps (as for CountRowsinDB), when the file is
** missing or cannot be opened, or SQL is null: in each case the pointer is
** this function's own text, emptied.  The static empty text when the
** library is not loaded properly.  Never returns null.
*/
QUORVEL_API const char *GetDateTimeOfDB(const char *sql);

/*
** GetDATAfromDB -- the same as GetDateTimeOfDB(), with a text of its own.
**
** The returned text stays valid until the next GetDATAfromDB() call;
** GetDateTimeOfDB() does not touch it, nor this function that one's.
*/
QUORVEL_API const char *GetDATAfromDB(const char *sql);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H */
