// The connections of keep-open mode and the statements they keep.
#include "database/KeptConnection.h"

#include <atomic>
#include <sqlite3.h>

namespace quorvel {

namespace {
std::atomic<std::int64_t> keepOpenMilliseconds{0};
}

void SetKeepOpenMilliseconds(std::int64_t milliseconds) noexcept
{
    keepOpenMilliseconds.store(milliseconds);
}

std::int64_t KeepOpenMilliseconds() noexcept
{
    return keepOpenMilliseconds.load();
}

// The search runs from the least recently used entry and compares the whole text, so SQL that
// differs by one space is another statement. Taking the entry out means a later Put cannot
// finalize a statement still in use.
sqlite3_stmt* StatementCache::Take(const char* sql, std::string& key) noexcept
{
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
        if (entry->first == sql) {
            sqlite3_stmt* statement = entry->second;
            // A swap needs no memory, so nothing can throw here; the old content of KEY goes with
            // the erased entry.
            key.swap(entry->first);
            entries_.erase(entry);
            return statement;
        }
    }
    return nullptr;
}

void StatementCache::Put(std::string sql, sqlite3_stmt* statement) noexcept
{
    // A statement not reset could hold its read transaction open while idle; the reset alone would
    // keep the bound values.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    try {
        // With 16 kept, the front one is finalized before its entry, the cache's pointer to it, is
        // erased; the new one makes 16 again.
        if (entries_.size() >= kMostStatements) {
            sqlite3_finalize(entries_.front().second);
            entries_.erase(entries_.begin());
        }
        entries_.emplace_back(std::move(sql), statement);
    } catch (...) {
        sqlite3_finalize(statement);  // no memory to keep it
    }
}

void StatementCache::Clear() noexcept
{
    for (auto& entry : entries_) {
        sqlite3_finalize(entry.second);
    }
    entries_.clear();
}

KeptConnection::~KeptConnection()
{
    // GCOVR_EXCL_START: only in a fork child, which ends with _exit before gcov writes its counts
    if (connection && !IsOfProcess(CurrentProcessId())) {
        // Emptied this way, the members' own destructors, which run next, find nothing to finalize
        // or close.
        statements.Abandon();
        connection.Abandon();
    }
    // GCOVR_EXCL_STOP
}

void KeptConnection::JoinTheCallsInFlight() noexcept
{
    interruptionEntry.EnterUnderLock(connection.get());
    fileCount.JoinUnderLock(identity);
}

bool KeptConnection::LeaveTheCallsInFlight(std::uint64_t interruptionsAtStart) noexcept
{
    interruptionEntry.LeaveUnderLock();
    // A call that started at 4 and finds 5 returns here, before the file is left.
    if (InterruptionCount() != interruptionsAtStart) {
        return false;
    }
    fileCount.LeaveUnderLock();
    return true;
}

void CloseKeptConnections(KeptConnections& connections) noexcept
{
    LockCalls();
    for (const auto& connection : connections) {
        connection->fileCount.JoinUnderLock(connection->identity);
    }
    // The closes run without the lock, since each may retry until SQLite accepts it.
    UnlockCalls();
    // Each leaves its file after its close.
    connections.clear();
}

int NoteConnectionChanges(void* context, int action, const char* first, const char* second, const char*,
                          const char*) noexcept
{
    bool changes = false;
    switch (action) {
    case SQLITE_PRAGMA:
        // A PRAGMA that only reads (no value) leaves the connection as it
        // was; one that sets a value may not.
        changes = second != nullptr;
        (void)first;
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
        changes = true;
        break;
    default:
        break;
    }
    // Set while the statement is compiled, even if it never runs, and not cleared here by later
    // statements.
    if (changes) {
        static_cast<ConnectionChanges*>(context)->changed = true;
    }
    return SQLITE_OK;
}

}  // namespace quorvel
