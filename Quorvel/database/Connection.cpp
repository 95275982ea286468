// Opening and closing the connection of one data call.
#include "database/SQLiteDB.h"
#include "database/BusyAndFinalize.h"
#include "platform/Platform.h"

#include <sqlite3.h>

namespace quorvel {

namespace {
// NOMUTEX: a connection lives for one call on the caller's thread and is
// never shared, so it needs no mutex of its own (SQLite's multi-thread
// mode); SQLite's global mutexes still guard what connections share.
constexpr int kOpenExistingFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
constexpr int kOpenOrCreateFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
constexpr char kForeignKeysOn[] = "PRAGMA foreign_keys = ON;";

}  // namespace

void CSQLiteDB::PauseBeforeRetry()
{
    CurrentPlatform().Pause(std::chrono::milliseconds(kBusyPauseMilliseconds));
}

sqlite3* CSQLiteDB::OpenDatabase(std::string name)
{
    return Open(std::move(name), kOpenExistingFlags);
}

sqlite3* CSQLiteDB::OpenDatabaseForCreate(std::string name)
{
    return Open(std::move(name), kOpenOrCreateFlags);
}

sqlite3* CSQLiteDB::Open(std::string name, int flags)
{
    // The path is joined as it stands: no separator is added or dropped and
    // nothing is converted, so SQLite reads folder and name as UTF-8.
    openPath = openFolder;
    openPath += kPathSeparator;
    openPath += name;
    if (NamesADevice(openPath)) {
        // A device is no database file: the open fails at once instead of
        // waiting on a read that may never end.
        NoteFailure(("the file name is a device name: " + openPath).c_str());
        return nullptr;
    }
    // SQLite reads a file name that begins with "file:" as a URI when URIs
    // are on (Debian's build has them on).  A path that begins so is always
    // relative: "./" before it keeps it the same file, read as a file name.
    const char* sqlitePath = openPath.c_str();
    std::string relativePath;
    if (openPath.compare(0, 5, "file:") == 0) {
        relativePath = std::string(".") + kPathSeparator + openPath;
        sqlitePath = relativePath.c_str();
    }

    for (;;) {
        sqlite3* connection = nullptr;
        const int result = sqlite3_open_v2(sqlitePath, &connection, flags, nullptr);
        if (result == SQLITE_OK) {
            // Enforcement is wanted on every connection; a failure here is
            // not a reason to refuse the connection.
            sqlite3_exec(connection, kForeignKeysOn, nullptr, nullptr, nullptr);
            return connection;
        }
        if (!IsBusyOrLocked(result)) {
            NoteFailure(("cannot open " + openPath + ": " +
                         (connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(result)))
                            .c_str());
        }
        // A failed open still hands back a handle (or null); release it so
        // that no attempt leaves a connection behind.
        sqlite3_close(connection);
        if (!IsBusyOrLocked(result)) {
            return nullptr;
        }
        PauseBeforeRetry();
    }
}

bool CSQLiteDB::CloseDatabase(sqlite3* connection)
{
    if (connection == nullptr) {
        return false;
    }
    if (errorMessage != nullptr) {
        NoteFailure(errorMessage);  // the reason a script ended
        sqlite3_free(errorMessage);
        errorMessage = nullptr;
    }
    // SQLite refuses the close while a statement is live; every runner
    // finalizes its statements, so this loop ends.
    while (sqlite3_close(connection) != SQLITE_OK) {
        PauseBeforeRetry();
    }
    // SQLite is not shut down: it is the process's SQLite (the system's
    // libsqlite3, the sqlite3.dll that is loaded), which the host may be
    // using itself, and no test the library can make tells for certain that
    // nobody does (sqlite3_memory_used() reads 0 at all times when memory
    // statistics are off).  Initialised, it holds nothing of ours.
    openFolder.clear();
    openPath.clear();
    dbHandle = nullptr;
    return true;
}

}  // namespace quorvel
