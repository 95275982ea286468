// Opening and closing the connection of one data call.
#include "database/DatabaseCall.h"
#include "database/SQLiteDB.h"
#include "platform/Platform.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sqlite3.h>
#include <string>

namespace quorvel {

namespace {
// NOMUTEX: a connection lives for one call on the caller's thread and is
// never shared, so it needs no mutex of its own (SQLite's multi-thread
// mode); SQLite's global mutexes still guard what connections share.
constexpr int kOpenExistingFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
constexpr int kOpenOrCreateFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
constexpr char kForeignKeysOn[] = "PRAGMA foreign_keys = ON;";
// The longer of the two names SQLite gives files beside the database.
constexpr char kJournalSuffix[] = "-journal";

// Where the last part of PATH begins, less one: the last separator (on
// Windows '/' too).  The path always holds the one between folder and name.
std::size_t LastSeparatorIn(const std::string& path)
{
#if defined(_WIN32)
    return path.find_last_of("\\/");
#else
    return path.find_last_of('/');
#endif
}

}  // namespace

void PauseBeforeRetry(int milliseconds, const PauseEnd& endEarly)
{
    CurrentPlatform().Pause(std::chrono::milliseconds(milliseconds), endEarly);
}

CDatabaseCall::CDatabaseCall(std::string&& path, BoundValues&& boundValues, std::uint64_t interruptions,
                             bool keepOpenMode, std::unique_ptr<KeptConnection>&& keptBefore, const char* sql)
    : openPath(std::move(path)),
      kept(std::move(keptBefore)),
      parts(kept ? kept->parts : ownParts.emplace()),
      keepOpen(keepOpenMode),
      callSql(sql),
      values(std::move(boundValues)),
      busyLimit(BusyLimit()),
      interruptionsAtStart(interruptions)
{
}

bool CDatabaseCall::StopIfInterrupted()
{
    if (InterruptionCount() == interruptionsAtStart) {
        return false;
    }
    NoteFailure(kInterrupted);
    return true;
}

void Connection::Close()
{
    if (handle_ == nullptr) {
        return;
    }
    while (sqlite3_close(handle_) != SQLITE_OK) {
        PauseBeforeRetry(kBusyPauseMilliseconds, [] { return false; });
    }
    // SQLite is not shut down: it is the process's SQLite (the system's
    // libsqlite3, the sqlite3.dll that is loaded), which the host may be
    // using itself, and no test the library can make tells for certain that
    // nobody does.  Initialised, it holds nothing of ours.
    handle_ = nullptr;
}

void CDatabaseCall::NoteFailure(const char* reason)
{
    if (failure.empty()) {
        failure = reason != nullptr && *reason != '\0' ? reason : "unknown error";  // GCOVR_EXCL_BR_LINE: no caller passes null (SQLite's messages never are); an empty one is met
    }
}

bool CDatabaseCall::OpenDatabase()
{
    return Open(kOpenExistingFlags);
}

bool CDatabaseCall::OpenDatabaseForCreate()
{
    return Open(kOpenOrCreateFlags);
}

bool CDatabaseCall::JournalNameFits()
{
    // SQLite keeps its rollback journal and its WAL beside the database, as
    // the database's name + "-journal" or + "-wal".  A name the file system
    // takes but whose journal name it does not would let the open create
    // the file and then fail at the first write: the name is refused before
    // anything is opened.  (The whole path's length is SQLite's own check.)
    // No call removes a file afterwards instead: another connection may have
    // created and opened the same file in the meantime.
    const std::size_t lastSeparator = LastSeparatorIn(SqlitePath());
    const std::string folder = SqlitePath().substr(0, lastSeparator);
    const std::string journalName = SqlitePath().substr(lastSeparator + 1) + kJournalSuffix;
    if (FileNameFitsIn(folder, journalName)) {
        return true;
    }
    NoteFailure(("the file name is too long for the journal SQLite keeps beside it (" + journalName + "): " + openPath)
                    .c_str());
    return false;
}

bool CDatabaseCall::Open(int flags)
{
    // GCOVR_EXCL_START: only Windows refuses a name (POSIX's WhyNotAFileName never does); the Windows suite tests it
    if (const std::optional<std::string> refused = WhyNotAFileName(openPath)) {
        // A device is no database file (a read from one may never end), and
        // a name the system would read as another file is not the host's:
        // the open fails at once.
        NoteFailure((*refused + ": " + openPath).c_str());
        return false;
    }
    // GCOVR_EXCL_STOP
    // SQLite reads a file name that begins with "file:" as a URI when URIs
    // are on (Debian's build has them on).  A path that begins so is always
    // relative: "./" before it keeps it the same file, read as a file name.
    constexpr char kUriScheme[] = "file:";
    constexpr std::size_t kSchemeLength = sizeof kUriScheme - 1;
    if (openPath.size() >= kSchemeLength && std::memcmp(openPath.data(), kUriScheme, kSchemeLength) == 0) {
        prefixedPath = std::string(".") + kPathSeparator + openPath;  // GCOVR_EXCL_BR_LINE: the rest are the temporaries' clean-up when memory runs out
    }
    // A kept connection was opened by this very path: its journal's name
    // was found to fit then.
    if (ReuseKeptConnection(kept.get(), SqlitePath(), flags, callSql)) {
        return JoinTheCallsInFlight();
    }
    if (!JournalNameFits()) {
        return false;
    }

    // Keep-open mode: the file at the path before the open, so that the
    // connection is kept only when the path named that one file before and
    // after it (the file it holds).
    const std::optional<FileState> before = keepOpen ? StateOf(SqlitePath()) : std::nullopt;
    const int result = RetryWhileBusy([&] {
        sqlite3* handle = nullptr;
        const int opened = sqlite3_open_v2(SqlitePath().c_str(), &handle, flags, nullptr);
        // A failed open still hands back a handle (or null): it is closed
        // at the next attempt or when the call ends, so no attempt leaves a
        // connection behind.
        parts.dbHandle.Reset(handle);
        return opened;
    });
    if (result != SQLITE_OK) {
        std::string why = parts.dbHandle ? sqlite3_errmsg(parts.dbHandle.get()) : sqlite3_errstr(result);
        // SQLite says only "unable to open database file": a folder that is
        // not there is named, since that is what the host has to mend.
        const std::string folder = openPath.substr(0, LastSeparatorIn(openPath));
        if ((result & 0xff) == SQLITE_CANTOPEN && NothingAt(folder)) {
            why = "the folder " + folder + " does not exist";
        }
        NoteFailure(("cannot open " + openPath + ": " + why).c_str());
        parts.dbHandle.Close();
        return false;
    }
    // Every call runs with foreign keys enforced: a connection on which they
    // could not be switched on (memory ran out) would let a change through
    // that breaks them, so it is not used.
    if (sqlite3_exec(parts.dbHandle.get(), kForeignKeysOn, nullptr, nullptr, nullptr) != SQLITE_OK) {
        NoteFailure(("cannot switch foreign keys on: " + std::string(sqlite3_errmsg(parts.dbHandle.get()))).c_str());
        parts.dbHandle.Close();
        return false;
    }
    parts.openFlags = flags;
    // Calls of this process on the same file wait for each other's locks
    // inside SQLite, a moment at a time (see WaitForACallOfThisProcess).
    // Set once for the connection's life: the handler asks the call that
    // uses the connection now, none between calls.
    sqlite3_busy_handler(parts.dbHandle.get(), &CDatabaseCall::OnBusy, &parts.callInFlight);
    if (keepOpen) {
        // Set once for the connection's life: setting an authorizer makes
        // SQLite compile every statement of the connection again.
        parts.notes = std::make_unique<ConnectionNotes>();
        sqlite3_set_authorizer(parts.dbHandle.get(), NoteConnectionUse, parts.notes.get());
    }
    // Empty only when another process removed the file just opened.
    parts.file = StateOf(SqlitePath());
    parts.sameFileAtOpen = before && parts.file && before->identity == parts.file->identity;
    return JoinTheCallsInFlight();
}

bool CDatabaseCall::JoinTheCallsInFlight()
{
    // The call the connection's busy handler asks (set at the open).
    parts.callInFlight = this;
    // From here an interruption reaches the call inside a statement too,
    // and the process's other calls on the same file (the same file on
    // disk, whatever path names it) see this one in flight.  A kept
    // connection joined them in the hold that took it from the record.
    if (!parts.interruptionEntry) {
        LockCalls();
        parts.interruptionEntry.EnterUnderLock(parts.dbHandle.get());
        if (parts.file) {  // GCOVR_EXCL_BR_LINE: see Open
            parts.fileCount.JoinUnderLock(parts.file->identity);
        }
        UnlockCalls();
    }
    return !StopIfInterrupted();
}

void CDatabaseCall::CloseDatabase() noexcept
{
    if (finished) {
        return;  // kept or closed already; a kept connection is no longer the call's
    }
    finished = true;
    if (keepOpen && failure.empty() && parts.dbHandle) {
        // Only a call that compiled one statement, and one that only
        // reads, leaves the file as it found it.
        const bool wrote = !statement || sqlite3_stmt_readonly(statement.get()) == 0;
        if (statement && statementTaken) {
            parts.statements.PutBack(statement.Release());
        } else if (statement) {
            parts.statements.Put(statementText, statement.Release());
        }
        if (KeepAfterCall(parts, kept, SqlitePath(), wrote)) {
            ConnectionParts& keptParts = kept->parts;
            keptParts.callInFlight = nullptr;  // the call ends
            if (&keptParts != &parts) {
                // Moved into a new kept connection: the handler follows.
                sqlite3_busy_handler(keptParts.dbHandle.get(), &CDatabaseCall::OnBusy, &keptParts.callInFlight);
            }
            return;
        }
    }
    // Out of the list before the close: an interruption never reaches a
    // closed connection.
    parts.interruptionEntry.Leave();
    statement.Finalize();
    parts.statements.Clear();
    if (parts.noCheckpointAtClose && parts.dbHandle) {
        // A reused connection was kept with no checkpoint at its close; a
        // call's own close makes one, as a fresh connection's does.
        sqlite3_db_config(parts.dbHandle.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    }
    parts.dbHandle.Close();
    // After the close: a call woken by this end finds the file free.
    parts.fileCount.Leave();
    kept.reset();  // a kept connection's object, emptied by the close
}

}  // namespace quorvel
