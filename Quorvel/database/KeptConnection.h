// Keep-open mode (QuorvelSetKeepOpen): a connection a thread keeps between
// its calls on one file, with the statements its calls prepared.  This unit
// owns a kept connection's whole life: a call takes it at its start, checks
// it against the file at its path and reuses it, or closes it; at the call's
// end it decides whether the connection may be kept and hands it back to
// the thread's record, which only holds the pointer; the idle closer, the
// setting's switch to 0, a fork and the unload close it.
//
// Between calls a kept connection leaves the file as a closed one would: it
// is kept only on a rollback-journal file (never in WAL mode, whose kept
// -wal and -shm would belong to the file at the path whatever another
// process does to it), with no transaction and no lock, and it is used
// again only while the file at its path is the very file it holds,
// unchanged by anyone since its last call ended.
#pragma once

#include "database/CallControl.h"
#include "database/Handles.h"
#include "platform/Platform.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

class CDatabaseCall;

// ---- The setting ---------------------------------------------------------------
// How long a kept connection may stay idle, in milliseconds; 0 (the
// default) keeps none.  The process's, read by each call at its start.
// Longer than kLongestIdleMilliseconds counts as that (about 31 years), so
// that no deadline overflows the clock.
inline constexpr std::int64_t kLongestIdleMilliseconds = 1000000000000;
void SetKeepOpenMilliseconds(std::int64_t milliseconds) noexcept;
std::int64_t KeepOpenMilliseconds() noexcept;

// What a keep-open connection's authorizer notes while the connection
// lives.  CHANGED: a statement was prepared on it that changes the
// connection itself (a PRAGMA with a value, ATTACH, DETACH, a temporary
// table, index, trigger or view, a virtual table).  READSCOUNTERS: one that
// reads what a connection counts over its life (changes(),
// total_changes(), last_insert_rowid(), PRAGMA data_version), which a
// fresh open starts at 0.  A connection with either is never kept, so that
// every call starts on a connection as a fresh open gives it.
struct ConnectionNotes {
    bool changed = false;
    bool readsCounters = false;
};

// The statements of a kept connection, by the SQL text they were compiled
// from; each reset and without values while it waits here, and finalized
// when it leaves.  A statement a call takes leaves its place and text
// behind, so that putting it back costs no copy.
class StatementCache {
public:
    StatementCache() = default;
    ~StatementCache() { Clear(); }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    StatementCache(StatementCache&& other) noexcept
        : entries_(std::move(other.entries_)), uses_(other.uses_), taken_(other.taken_)
    {
    }
    StatementCache& operator=(StatementCache&& other) noexcept
    {
        Clear();
        entries_ = std::move(other.entries_);
        uses_ = other.uses_;
        taken_ = other.taken_;
        return *this;
    }

    // The statement compiled from SQL, taken out of its place; null when
    // there is none.
    sqlite3_stmt* Take(const char* sql) noexcept;
    // Puts STATEMENT, which the last Take gave, back in its place (reset,
    // its values cleared).
    void PutBack(sqlite3_stmt* statement) noexcept;
    // Keeps STATEMENT (reset, its values cleared), compiled from SQL, which
    // the cache holds no statement of; the least recently used one goes when
    // the cache is full.  Finalizes it when there is no memory to keep it.
    void Put(const char* sql, sqlite3_stmt* statement) noexcept;
    // Finalizes every statement.
    void Clear() noexcept;

private:
    static constexpr std::size_t kMostStatements = 16;
    struct Entry {
        std::string sql;
        sqlite3_stmt* statement = nullptr;  // null while a call has it, or once it is gone
        std::uint64_t lastUse = 0;
    };
    std::vector<Entry> entries_;
    std::uint64_t uses_ = 0;
    std::size_t taken_ = 0;  // the place of the statement Take gave last
};

// One connection with everything that belongs to it, from the open to the
// close: owned by the data call that uses it, or kept between calls inside
// a KeptConnection; it moves between the two whole.  The members are
// released in the reverse of their order: out of the interruption list
// first, the statements before the close, the file left after it.
struct ConnectionParts {
    ConnectionParts() = default;
    ConnectionParts(ConnectionParts&&) noexcept = default;
    ConnectionParts& operator=(ConnectionParts&&) noexcept = default;
    ConnectionParts(const ConnectionParts&) = delete;
    ConnectionParts& operator=(const ConnectionParts&) = delete;
    ~ConnectionParts() = default;

    // The connection among this process's calls on its file.
    FileCount fileCount;
    Connection dbHandle;
    // Keep-open mode: the statements kept with the connection and the
    // authorizer's notes.
    StatementCache statements;
    std::unique_ptr<ConnectionNotes> notes;
    // The file the connection holds: its identity, and in keep-open mode
    // its state when the open or the connection's last call ended.  Empty
    // when it could not be told.  `sameFileAtOpen`: the path named this
    // file both before and after the open, so the connection holds it.
    std::optional<FileState> file;
    bool sameFileAtOpen = false;
    int openFlags = 0;
    // Keep-open mode: SQLite's file object of the main database, looked up
    // once (it lives as long as the connection); null until then.
    sqlite3_file* mainFile = nullptr;
    // The connection's close makes no checkpoint (set when it was first
    // kept, and left so between calls).
    bool noCheckpointAtClose = false;
    // The call that uses the connection now, which SQLite's busy handler
    // (set at the open, pointed at this member) asks; null between calls,
    // when a handler would have nothing to wait for.
    CDatabaseCall* callInFlight = nullptr;
    // The connection in the interruption list.
    InterruptionEntry interruptionEntry;

    // Closes the connection as a kept one closes (never waiting, without
    // a checkpoint when so set), out of the interruption list first and
    // counted on its file until after the close; the parts are then empty.
    void CloseKept() noexcept;
};

class KeptConnection {
public:
    KeptConnection() = default;
    // Closes the connection (never waiting), out of the interruption list
    // first and counted on its file until after the close, when a call's
    // start counted it.
    ~KeptConnection();
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;

    ConnectionParts parts;
    std::string sqlitePath;  // the path it was opened by
    std::chrono::steady_clock::time_point lastUsed;

private:
    friend class KeptConnections;
    std::unique_ptr<KeptConnection> next_;  // in a KeptConnections list
};

// Kept connections on their way to their close, linked through their own
// objects: taking one in never allocates, so no connection is ever left
// without a place to go.  Closes what it still holds when it goes.
class KeptConnections {
public:
    constexpr KeptConnections() noexcept = default;
    ~KeptConnections() { Clear(); }
    KeptConnections(const KeptConnections&) = delete;
    KeptConnections& operator=(const KeptConnections&) = delete;

    void Add(std::unique_ptr<KeptConnection> connection) noexcept;
    // Moves every connection of OTHER into this list.
    void TakeAll(KeptConnections& other) noexcept;
    bool Empty() const { return head_ == nullptr; }
    template <typename Action>
    void ForEach(Action action) const
    {
        for (KeptConnection* connection = head_.get(); connection != nullptr; connection = connection->next_.get()) {
            action(*connection);
        }
    }
    // Closes every connection, one after the other.
    void Clear() noexcept;

private:
    std::unique_ptr<KeptConnection> head_;
};

// ---- A data call's use of the kept connection --------------------------------
// The thread's record holds the kept connection between calls (SLOT
// below: the record's pointer); everything done to it is done here.

// Under the call lock, at a call's start in keep-open mode: the connection
// SLOT holds, taken out of it and joining the calls in flight (the
// interruption list, the count on its file) in the same hold.  Null when
// there is none.
std::unique_ptr<KeptConnection> TakeKeptConnectionForCall(std::unique_ptr<KeptConnection>* slot) noexcept;

// Without the lock, at the call's open: true when KEPT's connection (its
// parts are the call's, in place) may serve a call that would open
// SQLITEPATH with FLAGS to run SQL: the same path and flags, the same file
// at the path, unchanged since the connection's last call ended, and SQL
// that names none of the counters of a connection's life.  Otherwise KEPT's
// connection is closed (without a checkpoint: it belongs to no file's WAL)
// and its emptied parts wait for the call's fresh open.  False for null.
bool ReuseKeptConnection(KeptConnection* kept, const std::string& sqlitePath, int flags, const char* sql) noexcept;

// Without the lock, at the end of a call that succeeded: true, with RECORD
// holding the connection of PARTS for the thread's next call, when it may be
// kept: keep-open is on, the connection holds the file at SQLITEPATH,
// nothing of it was changed, no transaction is open and the file is in
// rollback journal mode.  PARTS are RECORD's own when the call had a kept
// connection; otherwise they move into a new one.  WROTE: whether the call
// may have written to the file (its state is then read again).  False, with
// PARTS and RECORD untouched, when the connection is to be closed.
bool KeepAfterCall(ConnectionParts& parts, std::unique_ptr<KeptConnection>& record, const std::string& sqlitePath,
                   bool wrote) noexcept;

// Under the call lock, at the call's end: KEPT leaves the calls in flight
// and goes into SLOT (the calling thread's record) for the thread's next
// call.  It stays in KEPT, for the caller to close without the lock, when
// QuorvelInterrupt was called since the call started
// (INTERRUPTIONSATSTART: the interruption may have left its mark on the
// connection), or when SLOT is null (no record, or no idle closer).
void HandBackKeptConnection(std::unique_ptr<KeptConnection>& kept, std::uint64_t interruptionsAtStart,
                            std::unique_ptr<KeptConnection>* slot) noexcept;

// ---- Letting kept connections go ---------------------------------------------
// Under the call lock: a kept connection whose thread has ended, to be
// closed by the idle closer.
void KeepConnectionOfEndedThread(std::unique_ptr<KeptConnection> kept) noexcept;
// Under the call lock: moves into OUT the connections of ended threads,
// and SLOT's when it was last used before BEFORE.
void TakeConnectionsOfEndedThreads(KeptConnections& out) noexcept;
void TakeIfUsedBefore(std::unique_ptr<KeptConnection>& slot, std::chrono::steady_clock::time_point before,
                      KeptConnections& out) noexcept;
// Without the call lock: closes CONNECTIONS, each counted meanwhile as a
// call of this process in flight on its file, so that a call that finds
// the file busy waits for the close's end, not a whole pause.
void CloseKeptConnections(KeptConnections& connections) noexcept;

// The authorizer of a connection opened in keep-open mode: notes what the
// connection's statements do to it (CONTEXT is its ConnectionNotes) and
// allows every statement.
int NoteConnectionUse(void* context, int action, const char* first, const char* second, const char*,
                      const char*) noexcept;

}  // namespace quorvel
