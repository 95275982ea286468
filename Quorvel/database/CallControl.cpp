// The shared controls of the data calls: the wait limit, the interruption
// count and the connections an interruption reaches.
#include "database/CallControl.h"
#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <sqlite3.h>

namespace quorvel {

namespace {
std::atomic<std::int64_t> busyLimit{0};
std::atomic<std::uint64_t> interruptions{0};

// The connections of the calls in flight, changed under the call lock; its
// memory is given back whenever the last call leaves it.  At namespace
// scope (no first-use guard) and never destroyed: a call still in flight
// at exit may use it after the static destructors.
NeverDestroyed<std::vector<sqlite3*>> connectionsInFlight;

std::vector<sqlite3*>& Connections()
{
    return connectionsInFlight.object;
}
}  // namespace

void SetBusyLimit(std::int64_t milliseconds) noexcept
{
    busyLimit.store(milliseconds);
}

std::int64_t BusyLimit() noexcept
{
    return busyLimit.load();
}

std::uint64_t InterruptionCount() noexcept
{
    return interruptions.load();
}

void RegisterConnection(sqlite3* connection) noexcept
{
    try {
        Connections().push_back(connection);
    } catch (...) {
        // No memory to note it: an interruption reaches this call at its
        // next step or pause instead of inside a statement.
    }
}

void UnregisterConnection(sqlite3* connection) noexcept
{
    std::vector<sqlite3*>& connections = Connections();
    connections.erase(std::remove(connections.begin(), connections.end(), connection), connections.end());
    if (connections.empty()) {
        std::vector<sqlite3*>().swap(connections);
    }
}

struct FileInUse {
    FileIdentity identity;
    std::atomic<int> callsInFlight{0};
    std::atomic<std::uint64_t> ends{0};
    FileInUse* next = nullptr;
};

namespace {
// The files of the calls in flight, changed under the call lock; an entry
// goes when its last call leaves, so nothing stays once no call runs.
FileInUse* filesInUse = nullptr;
}  // namespace

FileInUse* JoinFile(const FileIdentity& identity) noexcept
{
    for (FileInUse* file = filesInUse; file != nullptr; file = file->next) {
        if (file->identity == identity) {
            ++file->callsInFlight;
            return file;
        }
    }
    auto* file = new (std::nothrow) FileInUse();
    if (file == nullptr) {
        return nullptr;
    }
    file->identity = identity;
    file->callsInFlight = 1;
    file->next = filesInUse;
    filesInUse = file;
    return file;
}

void LeaveFile(FileInUse* file) noexcept
{
    file->ends.fetch_add(1);
    if (--file->callsInFlight == 0) {
        for (FileInUse** link = &filesInUse; *link != nullptr; link = &(*link)->next) {  // GCOVR_EXCL_BR_LINE: a joined file is always in the list
            if (*link == file) {
                *link = file->next;
                break;
            }
        }
        delete file;
        return;
    }
    // Only calls on this file can be waiting for its end: their pauses ask.
    WakePauses();
}

std::uint64_t EndsOn(const FileInUse* file) noexcept
{
    return file->ends.load();
}

int CallsOn(const FileInUse* file) noexcept
{
    return file->callsInFlight.load();
}

void InterruptCallsInFlight() noexcept
{
    interruptions.fetch_add(1);
    // Safe from any thread while the connection is open: a call closes its
    // connection only after it has left the list, under the same lock.
    for (sqlite3* connection : Connections()) {
        sqlite3_interrupt(connection);
    }
    WakePauses();
}

}  // namespace quorvel
