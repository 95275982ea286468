// The shared controls of the data calls: the wait limit, the interruption
// count and the connections an interruption reaches.
#include "database/CallControl.h"
#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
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
