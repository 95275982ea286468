// The connections of keep-open mode: their whole life from the keep to the
// close, and the statements they keep.
#include "database/KeptConnection.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <sqlite3.h>

namespace quorvel {

namespace {

std::atomic<std::int64_t> keepOpenMilliseconds{0};

// The kept connections of threads that have ended, waiting for the idle
// closer to close them without the lock.  Under the call lock.
NeverDestroyed<KeptConnections> connectionsOfEndedThreads;

// Whether SQL names one of the counters a connection keeps over its life
// (changes(), total_changes(), last_insert_rowid(), PRAGMA data_version),
// anywhere in its text, in any case.  A kept connection would answer them
// about its earlier calls, where a fresh open answers 0: such a call opens
// afresh.  A name inside a string or a comment counts too, which costs a
// fresh open at most.
bool NamesAConnectionCounter(const char* sql) noexcept
{
    // ASCII letters only, whatever the locale: SQLite's own names are.
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    const auto namedAt = [&lower, sql](const char* mark, std::size_t offset, const char* name) {
        if (static_cast<std::size_t>(mark - sql) < offset) {
            return false;
        }
        const char* text = mark - offset;
        for (; *name != '\0'; ++text, ++name) {
            if (lower(*text) != *name) {
                return false;
            }
        }
        return true;
    };
    // Every name holds a "g" or an "_", which SQL seldom does: each name is
    // tried only around those, and strpbrk passes over the rest of the text
    // many characters at a time.  ("changes" also ends "total_changes".)
    static constexpr char kMarks[] = "gG_";
    for (const char* mark = std::strpbrk(sql, kMarks); mark != nullptr; mark = std::strpbrk(mark + 1, kMarks)) {
        const bool named = *mark == '_' ? namedAt(mark, 4, "last_insert_rowid") || namedAt(mark, 4, "data_version")
                                        : namedAt(mark, 4, "changes");
        if (named) {
            return true;
        }
    }
    return false;
}

// Whether the main database of the connection of PARTS is a rollback-journal
// file, as its header says now: byte 19, the format's read version, is 1
// for a rollback journal and 2 for WAL (SQLite opens the WAL by it).  An
// empty file has no header yet: SQLite gives it the rollback journal.  False
// when the header cannot be read: the connection is then closed, never kept.
bool InRollbackJournalMode(ConnectionParts& parts) noexcept
{
    constexpr sqlite3_int64 kReadVersionOffset = 19;
    if (parts.mainFile == nullptr) {
        sqlite3_file_control(parts.dbHandle.get(), "main", SQLITE_FCNTL_FILE_POINTER, &parts.mainFile);
    }
    sqlite3_file* const file = parts.mainFile;
    if (file == nullptr || file->pMethods == nullptr) {  // GCOVR_EXCL_BR_LINE: every open database has its file, with its methods
        return false;  // GCOVR_EXCL_LINE: as above
    }
    unsigned char readVersion = 0;
    const int read = file->pMethods->xRead(file, &readVersion, 1, kReadVersionOffset);
    return read == SQLITE_IOERR_SHORT_READ || (read == SQLITE_OK && readVersion == 1);
}

}  // namespace

void SetKeepOpenMilliseconds(std::int64_t milliseconds) noexcept
{
    keepOpenMilliseconds.store(std::min(milliseconds, kLongestIdleMilliseconds));
}

std::int64_t KeepOpenMilliseconds() noexcept
{
    return keepOpenMilliseconds.load();
}

sqlite3_stmt* StatementCache::Take(const char* sql) noexcept
{
    // Every place holds its statement here: the one a call took is back
    // before the connection serves another call.
    for (std::size_t place = 0; place < entries_.size(); ++place) {
        Entry& entry = entries_[place];
        if (entry.sql == sql) {
            taken_ = place;
            return std::exchange(entry.statement, nullptr);
        }
    }
    return nullptr;
}

void StatementCache::PutBack(sqlite3_stmt* statement) noexcept
{
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    Entry& entry = entries_[taken_];
    entry.statement = statement;
    entry.lastUse = ++uses_;
}

void StatementCache::Put(const char* sql, sqlite3_stmt* statement) noexcept
{
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    try {
        // A new place while there is room, else the least recently used
        // statement's.  (Every place holds its statement here: a call that
        // took one puts it back or, failing, closes the connection.)
        auto place = entries_.end();
        if (entries_.size() < kMostStatements) {
            entries_.emplace_back();
            place = entries_.end() - 1;
        } else {
            place = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                return a.lastUse < b.lastUse;
            });
            sqlite3_finalize(std::exchange(place->statement, nullptr));
        }
        place->sql = sql;
        place->statement = statement;
        place->lastUse = ++uses_;
    } catch (...) {
        sqlite3_finalize(statement);  // no memory to keep it
    }
}

void StatementCache::Clear() noexcept
{
    for (Entry& entry : entries_) {
        sqlite3_finalize(entry.statement);
    }
    entries_.clear();
}

void ConnectionParts::CloseKept() noexcept
{
    // Out of the interruption list before the close (a no-op for one that
    // left it at its call's end), the statements before the connection.
    // The close never waits: it may run under the call lock (a fork, the
    // unload), and with every statement finalized SQLite takes it at once.
    interruptionEntry.Leave();
    statements.Clear();
    dbHandle.CloseWithoutWaiting();
    // Then the file is left, when counted.
    fileCount.Leave();
    // Everything else as a fresh object's: nothing of it is open any more.
    *this = ConnectionParts();
}

KeptConnection::~KeptConnection()
{
    parts.CloseKept();
}

std::unique_ptr<KeptConnection> TakeKeptConnectionForCall(std::unique_ptr<KeptConnection>* slot) noexcept
{
    if (slot == nullptr || !*slot) {
        return nullptr;
    }
    std::unique_ptr<KeptConnection> kept = std::move(*slot);
    ConnectionParts& parts = kept->parts;
    parts.interruptionEntry.EnterUnderLock(parts.dbHandle.get());
    parts.fileCount.JoinUnderLock(parts.file->identity);  // a connection is kept only with its file's state
    return kept;
}

bool ReuseKeptConnection(KeptConnection* kept, const std::string& sqlitePath, int flags, const char* sql) noexcept
{
    if (kept == nullptr) {
        return false;
    }
    ConnectionParts& parts = kept->parts;
    bool usable = kept->sqlitePath == sqlitePath && parts.openFlags == flags && !NamesAConnectionCounter(sql);
    if (usable) {
        // The very file it left, with nothing changed by anyone since: the
        // same identity, size and time of the last write.
        const std::optional<FileState> now = StateOf(sqlitePath);
        usable = now && *now == *parts.file;  // a connection is kept only with its file's state
    }
    if (!usable) {
        parts.CloseKept();
        return false;
    }
    // As on every fresh open: the last rowid 0.  Foreign keys are on still:
    // a connection on which a PRAGMA set anything is never kept.  The close
    // that checkpoints comes back only if the call closes the connection
    // (CloseDatabase): a change of a connection's setting makes SQLite
    // compile every statement it keeps again, so none is changed on the way
    // to the next call.
    sqlite3_set_last_insert_rowid(parts.dbHandle.get(), 0);
    return true;
}

bool KeepAfterCall(ConnectionParts& parts, std::unique_ptr<KeptConnection>& record, const std::string& sqlitePath,
                   bool wrote) noexcept
{
    sqlite3* const connection = parts.dbHandle.get();
    // GCOVR_EXCL_BR_START: guards a data call never meets (no connection or no notes in keep-open mode, a file that vanished at the open, a transaction left open by a call that succeeded)
    if (KeepOpenMilliseconds() <= 0 || connection == nullptr || parts.notes == nullptr || parts.notes->changed ||
        parts.notes->readsCounters || !parts.file || !parts.sameFileAtOpen || sqlite3_get_autocommit(connection) == 0) {
        return false;
    }
    // GCOVR_EXCL_BR_STOP
    // The file's state the next call's reuse is measured against: the marks
    // of this call's own writes, read before the header is, so that a switch
    // to WAL by another process after the header's read changes the state
    // the next call finds.  The file must still be the one at the path.
    std::optional<FileState> now;
    if (wrote) {
        now = StateOf(sqlitePath);
        if (!now || !(now->identity == parts.file->identity)) {
            return false;
        }
    }
    if (!InRollbackJournalMode(parts)) {
        return false;
    }
    if (now) {
        parts.file = now;
    }
    try {
        // What can run out of memory; from here on nothing throws, so a
        // connection is kept whole or closed whole.  A connection used
        // again names the same path already; one opened afresh into a kept
        // connection's parts may name another.
        if (!record) {
            auto made = std::make_unique<KeptConnection>();
            made->sqlitePath = sqlitePath;
            made->parts = std::move(parts);
            record = std::move(made);
        } else if (record->sqlitePath != sqlitePath) {
            record->sqlitePath = sqlitePath;
        }
    } catch (...) {
        return false;  // no memory to keep it: it is closed
    }
    ConnectionParts& kept = record->parts;
    if (!kept.noCheckpointAtClose) {
        // The close of a kept connection makes no checkpoint: it is not in
        // WAL mode now, and should another process switch the file to WAL
        // meanwhile, the connection must not write into a WAL that belongs
        // to others.  Set once, when first kept (a reused connection has it
        // still), and here, in a data call: on Windows every SQLite
        // function the idle closer calls is bound by then.
        sqlite3_db_config(connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        kept.noCheckpointAtClose = true;
    }
    record->lastUsed = std::chrono::steady_clock::now();
    return true;
}

void HandBackKeptConnection(std::unique_ptr<KeptConnection>& kept, std::uint64_t interruptionsAtStart,
                            std::unique_ptr<KeptConnection>* slot) noexcept
{
    kept->parts.interruptionEntry.LeaveUnderLock();
    if (slot == nullptr || InterruptionCount() != interruptionsAtStart) {
        // Closed by the caller, still counted on its file until then.
        return;
    }
    kept->parts.fileCount.LeaveUnderLock();
    *slot = std::move(kept);
}

void KeptConnections::Add(std::unique_ptr<KeptConnection> connection) noexcept
{
    connection->next_ = std::move(head_);
    head_ = std::move(connection);
}

void KeptConnections::TakeAll(KeptConnections& other) noexcept
{
    while (other.head_) {
        std::unique_ptr<KeptConnection> first = std::move(other.head_);
        other.head_ = std::move(first->next_);
        Add(std::move(first));
    }
}

void KeptConnections::Clear() noexcept
{
    // One at a time: a chain of destructors would recurse once for each.
    while (head_) {
        std::unique_ptr<KeptConnection> first = std::move(head_);
        head_ = std::move(first->next_);
    }
}

void KeepConnectionOfEndedThread(std::unique_ptr<KeptConnection> kept) noexcept
{
    connectionsOfEndedThreads.object.Add(std::move(kept));
}

void TakeConnectionsOfEndedThreads(KeptConnections& out) noexcept
{
    out.TakeAll(connectionsOfEndedThreads.object);
}

void TakeIfUsedBefore(std::unique_ptr<KeptConnection>& slot, std::chrono::steady_clock::time_point before,
                      KeptConnections& out) noexcept
{
    if (slot && slot->lastUsed < before) {
        out.Add(std::move(slot));
    }
}

void CloseKeptConnections(KeptConnections& connections) noexcept
{
    LockCalls();
    connections.ForEach([](KeptConnection& connection) {
        connection.parts.fileCount.JoinUnderLock(connection.parts.file->identity);
    });
    UnlockCalls();
    // Each leaves its file after its close.
    connections.Clear();
}

int NoteConnectionUse(void* context, int action, const char* first, const char* second, const char*,
                      const char*) noexcept
{
    auto* notes = static_cast<ConnectionNotes*>(context);
    switch (action) {
    case SQLITE_PRAGMA:
        // A PRAGMA that only reads (no value) leaves the connection as it
        // was; one that sets a value may not.  data_version counts the
        // commits of others over the connection's life.
        if (second != nullptr) {
            notes->changed = true;
        } else if (first != nullptr && sqlite3_stricmp(first, "data_version") == 0) {
            notes->readsCounters = true;
        }
        break;
    case SQLITE_FUNCTION:
        // SECOND names the function.
        if (second != nullptr &&
            (sqlite3_stricmp(second, "changes") == 0 || sqlite3_stricmp(second, "total_changes") == 0 ||
             sqlite3_stricmp(second, "last_insert_rowid") == 0)) {
            notes->readsCounters = true;
        }
        break;
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
        notes->changed = true;
        break;
    default:
        break;
    }
    return SQLITE_OK;
}

}  // namespace quorvel
