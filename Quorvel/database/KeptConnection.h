// Keep-open mode (QuorvelSetKeepOpen): a connection a thread keeps between
// its calls on one file, with the statements its calls prepared.  Between
// calls the thread's record owns it; a call takes it out at its start and
// owns it until its end, when it hands it back or closes it.
#pragma once

#include "database/CallControl.h"
#include "database/Handles.h"
#include "platform/Platform.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {

// ---- The setting ---------------------------------------------------------------
// How long a kept connection may stay idle, in milliseconds; 0 (the
// default) keeps none.  The process's, read by each call at its start.
void SetKeepOpenMilliseconds(std::int64_t milliseconds) noexcept;
std::int64_t KeepOpenMilliseconds() noexcept;

// What a kept connection's authorizer notes while the connection lives:
// whether a statement was prepared on it that changes the connection
// itself (a PRAGMA with a value, ATTACH, DETACH, a temporary table, index,
// trigger or view, a virtual table).  Such a connection is never kept, so
// that every call starts on a connection as a fresh open gives it.
struct ConnectionChanges {
    bool changed = false;
};

// The statements of a kept connection, by the SQL text they were compiled
// from, the most recently used last; each reset and without values while
// it waits here, and finalized when it leaves.
class StatementCache {
public:
    StatementCache() = default;
    ~StatementCache() { Clear(); }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    StatementCache(StatementCache&& other) noexcept : entries_(std::move(other.entries_)) {}
    StatementCache& operator=(StatementCache&& other) noexcept
    {
        Clear();
        entries_ = std::move(other.entries_);
        return *this;
    }

    // The statement compiled from SQL, taken out of the cache, its text
    // moved into KEY (for its Put); null, with KEY untouched, when there is
    // none.
    sqlite3_stmt* Take(const char* sql, std::string& key) noexcept;
    // Keeps STATEMENT (reset, its values cleared) under SQL; the least
    // recently used one goes when the cache is full.  Finalizes it when
    // there is no memory to keep it.
    void Put(std::string sql, sqlite3_stmt* statement) noexcept;
    // Finalizes every statement.
    void Clear() noexcept;
    // Forgets every statement without finalizing it (a fork child's copy
    // of its parent's connection).
    void Abandon() noexcept { entries_.clear(); }  // GCOVR_EXCL_LINE: a fork child's (see ~KeptConnection)

private:
    static constexpr std::size_t kMostStatements = 16;
    std::vector<std::pair<std::string, sqlite3_stmt*>> entries_;
};

class KeptConnection {
public:
    KeptConnection() = default;
    // Closes the connection, unless it is a copy of another process's (a
    // fork's parent), which is left alone: closing it here could end the
    // parent's WAL.  Out of the interruption list before the close, and
    // counted on its file until after it, when a call's start counted it.
    ~KeptConnection();
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;

    // Whether the process PROCESSID (this one's) opened it.
    bool IsOfProcess(std::uint64_t processId) const { return openedBy == processId; }

    // Under the call lock, at the start of a call that may use it: the
    // connection in the interruption list and counted on its file, in the
    // hold that takes it from the thread's record.
    void JoinTheCallsInFlight() noexcept;
    // Under the call lock, at the end of the call that used it (which
    // started when the interruption count was INTERRUPTIONSATSTART): out of
    // the interruption list and off its file, ready for the thread's
    // record.  False when QuorvelInterrupt was called since that start: the
    // interruption may have left its mark on the connection, which is then
    // closed (still counted on its file until its close), not kept.
    bool LeaveTheCallsInFlight(std::uint64_t interruptionsAtStart) noexcept;

    // Declared first, so destroyed last: the file is left after the close.
    FileCount fileCount;
    Connection connection;  // closed after the statements
    StatementCache statements;
    std::unique_ptr<ConnectionChanges> changes;  // the authorizer's context
    // Declared last, so left first: out of the list before the close.
    InterruptionEntry interruptionEntry;
    std::string sqlitePath;  // the path it was opened by
    FileIdentity identity;   // the file it holds
    std::uint64_t openedBy = 0;
    std::chrono::steady_clock::time_point lastUsed;
};

using KeptConnections = std::vector<std::unique_ptr<KeptConnection>>;

// Without the call lock: closes CONNECTIONS, each counted meanwhile as a
// call of this process in flight on its file, so that a call that finds
// the file busy (in WAL mode the last close checkpoints) waits for the
// close's end, not a whole pause.
void CloseKeptConnections(KeptConnections& connections) noexcept;

// The authorizer of a connection opened in keep-open mode: notes changes
// to the connection (CONTEXT is its ConnectionChanges) and allows every
// statement.
int NoteConnectionChanges(void* context, int action, const char* first, const char* second, const char*,
                          const char*) noexcept;

}  // namespace quorvel
