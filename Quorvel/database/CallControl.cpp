// The shared controls of the data calls: the wait limit, the interruption
// count and the connections an interruption reaches.
#include "database/CallControl.h"
#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>
#include <sqlite3.h>

namespace quorvel {

namespace {
std::atomic<std::int64_t> busyLimit{0};
std::atomic<std::uint64_t> interruptions{0};

// The connections of the calls in flight, changed under the call lock; its
// memory stays for the next calls and is given back at the unload
// (ReleaseSpareMemoryOfCalls).  At namespace scope (no first-use guard) and
// never destroyed: a call still in flight at exit may use it after the
// static destructors.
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

namespace {
// Under the call lock: the connection of a call in flight, which an
// interruption interrupts, from the open to the close.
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
}
}  // namespace

struct FileInUse {
    FileIdentity identity;
    std::atomic<int> callsInFlight{0};
    std::atomic<std::uint64_t> ends{0};
    // Calls between attempts on the file, pausing or about to: only then
    // does a call's end wake the pauses (each wake makes every pause of the
    // process, and the idle closer's, take the call lock again).
    mutable std::atomic<int> pausing{0};
    FileInUse* next = nullptr;
};

namespace {
// The files of the calls in flight, changed under the call lock; an entry
// leaves the list when its last call leaves.
FileInUse* filesInUse = nullptr;
// One entry that left the list, kept for the next file a call joins, so
// that calls one after another allocate nothing; given back at the unload.
FileInUse* spareFile = nullptr;

// Under the call lock: counts a call in flight on the file IDENTITY; null
// when there is no memory to note it (the call then waits its pauses out).
FileInUse* JoinFile(const FileIdentity& identity) noexcept
{
    for (FileInUse* file = filesInUse; file != nullptr; file = file->next) {
        if (file->identity == identity) {
            ++file->callsInFlight;
            return file;
        }
    }
    FileInUse* file = spareFile != nullptr ? std::exchange(spareFile, nullptr) : new (std::nothrow) FileInUse();
    if (file == nullptr) {
        return nullptr;
    }
    file->identity = identity;
    file->callsInFlight = 1;
    file->next = filesInUse;
    filesInUse = file;
    return file;
}

// Under the call lock: the call has ended; the pauses are woken to look.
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
        // No call is pausing on it: none is in flight on the file.  Its
        // count of ends is only ever compared within one call's flight.
        if (spareFile == nullptr) {
            file->next = nullptr;
            spareFile = file;
        } else {
            delete file;
        }
        return;
    }
    // Only calls on this file can be waiting for its end: their pauses ask.
    // A call that counts itself pausing after this load asks the ends,
    // under the lock, before it waits.
    if (file->pausing.load() > 0) {
        WakePauses();
    }
}
}  // namespace

std::uint64_t EndsOn(const FileInUse* file) noexcept
{
    return file->ends.load();
}

int CallsOn(const FileInUse* file) noexcept
{
    return file->callsInFlight.load();
}

PausingOnFile::PausingOnFile(const FileInUse* file) noexcept : file_(file)
{
    if (file_ != nullptr) {
        file_->pausing.fetch_add(1);
    }
}

PausingOnFile::~PausingOnFile()
{
    if (file_ != nullptr) {
        file_->pausing.fetch_sub(1);
    }
}

InterruptionEntry& InterruptionEntry::operator=(InterruptionEntry&& other) noexcept
{
    if (this != &other) {
        Leave();
        connection_ = other.connection_;
        other.connection_ = nullptr;
    }
    return *this;
}

void InterruptionEntry::EnterUnderLock(sqlite3* connection) noexcept
{
    LeaveUnderLock();
    RegisterConnection(connection);
    connection_ = connection;
}

void InterruptionEntry::LeaveUnderLock() noexcept
{
    if (connection_ != nullptr) {
        UnregisterConnection(connection_);
        connection_ = nullptr;
    }
}

void InterruptionEntry::Leave() noexcept
{
    if (connection_ != nullptr) {
        LockCalls();
        LeaveUnderLock();
        UnlockCalls();
    }
}

FileCount& FileCount::operator=(FileCount&& other) noexcept
{
    if (this != &other) {
        Leave();
        file_ = other.file_;
        other.file_ = nullptr;
    }
    return *this;
}

void FileCount::JoinUnderLock(const FileIdentity& identity) noexcept
{
    LeaveUnderLock();
    file_ = JoinFile(identity);
}

void FileCount::LeaveUnderLock() noexcept
{
    if (file_ != nullptr) {
        LeaveFile(file_);
        file_ = nullptr;
    }
}

void FileCount::Leave() noexcept
{
    if (file_ != nullptr) {
        LockCalls();
        LeaveUnderLock();
        UnlockCalls();
    }
}

void ReleaseSpareMemoryOfCalls() noexcept
{
    if (Connections().empty()) {
        std::vector<sqlite3*>().swap(Connections());
    }
    delete std::exchange(spareFile, nullptr);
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
