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

// Under the call lock: the connection of a call in flight, which an
// interruption interrupts, from the open to the close.
void RegisterConnection(sqlite3* connection) noexcept;
void UnregisterConnection(sqlite3* connection) noexcept;

// Under the call lock: interrupts every call in flight: the count moves on,
// every registered connection is interrupted (sqlite3_interrupt), and every
// pause ends at once.  A call that starts afterwards runs normally.
void InterruptCallsInFlight() noexcept;

// ---- Calls of this process on one file --------------------------------------
// The calls in flight on one file on disk, and how many have ended: a call
// that finds the file busy while another call of this process works on it
// waits only until that call ends, not its whole pause.
struct FileInUse;

// Under the call lock: counts a call in flight on the file IDENTITY; null
// when there is no memory to note it (the call then waits its pauses out).
FileInUse* JoinFile(const FileIdentity& identity) noexcept;
// Under the call lock: the call has ended; the pauses are woken to look.
void LeaveFile(FileInUse* file) noexcept;
// From any thread, while the asking call is in flight on FILE: how many
// calls on it have ended, and how many are in flight now (the asking one
// among them).
std::uint64_t EndsOn(const FileInUse* file) noexcept;
int CallsOn(const FileInUse* file) noexcept;

}  // namespace quorvel
