// The controls of the data calls: the values a thread binds for its next
// call (each thread's own, kept in its record), and what the calls of the
// process share, read at a call's start and while it waits: the longest
// wait the host allows and the interruption of the calls in flight.
#pragma once

#include "platform/Platform.h"

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;

namespace quorvel {

// A value the host set for one parameter of its next data call.
struct BoundValue {
    enum class Kind { Text, Integer, Real, Null, Blob };
    int index = 0;  // 1-based, as SQLite numbers parameters
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;  // a text's bytes, or a blob's
};
using BoundValues = std::vector<BoundValue>;

// ---- Waiting with a limit -----------------------------------------------------
// The longest a call may wait in pauses for a busy database, in
// milliseconds; 0 waits without limit.  Read by each call at its start.
void SetBusyLimit(std::int64_t milliseconds) noexcept;
std::int64_t BusyLimit() noexcept;

// ---- Interruption -------------------------------------------------------------
// Each call takes the interruption count at its start; a call whose count is
// no longer the current one has been interrupted.
std::uint64_t InterruptionCount() noexcept;

// Under the call lock: interrupts every call in flight: the count moves on,
// every connection in the list (see InterruptionEntry) is interrupted (sqlite3_interrupt), and every
// pause ends at once.  A call that starts afterwards runs normally.
void InterruptCallsInFlight() noexcept;

// Under the call lock, at the unload with no call in flight: gives back the
// memory the calls keep for the next ones (the interruption list's room,
// a spare entry of a file).
void ReleaseSpareMemoryOfCalls() noexcept;

// ---- Calls of this process on one file --------------------------------------
// The calls in flight on one file on disk, and how many have ended: a call
// that finds the file busy while another call of this process works on it
// waits only until that call ends, not its whole pause.
// A call is counted on its file with FileCount.
struct FileInUse;

// From any thread, while the asking call is in flight on FILE: how many
// calls on it have ended, and how many are in flight now (the asking one
// among them).
std::uint64_t EndsOn(const FileInUse* file) noexcept;
int CallsOn(const FileInUse* file) noexcept;

// For its scope: a call in flight on FILE (or none: null) counts itself
// as pausing for an end of another call on it, which then wakes the
// pauses.  Made before the pause asks the ends under the call lock.
class PausingOnFile {
public:
    explicit PausingOnFile(const FileInUse* file) noexcept;
    ~PausingOnFile();
    PausingOnFile(const PausingOnFile&) = delete;
    PausingOnFile& operator=(const PausingOnFile&) = delete;

private:
    const FileInUse* file_;
};

// ---- A call's two places among the calls in flight ----------------------------
// Each is taken under the call lock, moves with the connection it belongs
// to (from a kept connection to the call that uses it, and back), and is
// given up under the call lock: by the owner that already holds it, or by
// the destructor, which takes the lock for it.  So a connection that goes
// in any way never stays in a list.

// The connection in the interruption list, which QuorvelInterrupt reaches
// inside a statement: from the open until before the close.
class InterruptionEntry {
public:
    InterruptionEntry() = default;
    ~InterruptionEntry() { Leave(); }
    InterruptionEntry(InterruptionEntry&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
    InterruptionEntry& operator=(InterruptionEntry&& other) noexcept;
    InterruptionEntry(const InterruptionEntry&) = delete;
    InterruptionEntry& operator=(const InterruptionEntry&) = delete;

    // Under the call lock.
    void EnterUnderLock(sqlite3* connection) noexcept;
    void LeaveUnderLock() noexcept;
    // Takes the call lock to leave, when entered.
    void Leave() noexcept;
    explicit operator bool() const { return connection_ != nullptr; }

private:
    sqlite3* connection_ = nullptr;
};

// The call counted among this process's calls on its file: from the open
// until after the close (in WAL mode the last close checkpoints, and a call
// that meets it waits for its end).
class FileCount {
public:
    FileCount() = default;
    ~FileCount() { Leave(); }
    FileCount(FileCount&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
    FileCount& operator=(FileCount&& other) noexcept;
    FileCount(const FileCount&) = delete;
    FileCount& operator=(const FileCount&) = delete;

    // Under the call lock.  Uncounted when there is no memory to note it.
    void JoinUnderLock(const FileIdentity& identity) noexcept;
    void LeaveUnderLock() noexcept;
    // Takes the call lock to leave, when counted.
    void Leave() noexcept;
    // The file's entry while counted; null otherwise.
    const FileInUse* File() const { return file_; }

private:
    FileInUse* file_ = nullptr;
};

}  // namespace quorvel
