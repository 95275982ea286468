// What each thread that calls the library owns: the texts its calls return
// (the path, the two query texts, the last error), each valid until the
// same thread's next call of the same function; the values it bound; and
// the count of data calls in flight, which tells the unload sequence
// whether a call still runs.  Everything here is called with the call lock
// held (LockCalls), for as long as that takes, except LogOutcome and a
// bind's work on its own record (OwnRecordForBind); a thread's end only
// marks its record (an atomic flag), with no lock.
#pragma once

#include "database/CallControl.h"
#include "database/KeptConnection.h"

#include <chrono>
#include <memory>

#include <optional>
#include <string>

namespace quorvel {

// Made at load and removed at unload, under the call lock (or before any
// call can run).  Until they are made, calls work but their texts are the
// static empty text.  Each start is matched by one stop; the last stop
// removes every record.
void StartThreadRecords() noexcept;
void StopThreadRecords() noexcept;
// Whether the next StopThreadRecords removes the records: the unload of the
// last load sequence.
bool LastThreadRecordsStart() noexcept;

// A location of the thread's own (QuorvelSetThreadLocation), which its
// data calls and GetDBPath use instead of the process's.
struct ThreadLocation {
    std::string folder;
    std::string name;
};

// The calling thread's record, made at its first call; null when there is
// no record and no memory for one.  Looked up once for a whole hold of the
// call lock: the record of a thread stays while the thread runs and the
// library is loaded.  Each function below that takes a RECORD takes null
// too, and then gives null (or 0, or does nothing).
struct ThreadRecord;
ThreadRecord* ThisThreadRecord() noexcept;

// The thread's own location, empty while the thread uses the process's.
std::optional<ThreadLocation>* LocationOf(ThreadRecord* record) noexcept;

// ---- Keep-open mode: the connection a thread keeps between its calls ---------
// The record only holds it; database/KeptConnection.h does everything else.
// The thread's slot for its kept connection.
std::unique_ptr<KeptConnection>* KeptConnectionOf(ThreadRecord* record) noexcept;
// Under the call lock: takes out of every record the kept connections last
// used before BEFORE, and those of the threads that have ended, into OUT.
void TakeKeptConnectionsUsedBefore(std::chrono::steady_clock::time_point before, KeptConnections& out) noexcept;
// Under the call lock: when the oldest kept connection was last used; empty
// when none is kept.
std::optional<std::chrono::steady_clock::time_point> OldestKeptConnectionUse() noexcept;
// Under the call lock: removes the records of the threads that have ended
// (their kept connections go to the idle closer).  Every call does it as
// it takes its record; the idle closer does it too, woken by a thread's end.
void ReapEndedThreads() noexcept;
// Whether a thread's end has been marked and its record not yet reaped.
bool EndedThreadsToReap() noexcept;

// The texts a thread's calls return, one for each function that returns one.
enum class ThreadText { Path, DateTime, Data };

// The thread's text WHICH, made with its record.
std::string* TextOf(ThreadRecord* record, ThreadText which) noexcept;

// The values the thread has bound for its next data call.
BoundValues* ValuesOf(ThreadRecord* record) noexcept;

// The path of the thread's last data call, whose memory the next one builds
// its path in.
std::string* SparePathOf(ThreadRecord* record) noexcept;

// What the thread's latest call said.  Never null; the text belongs to the
// thread's record and lives until the thread's next call of this.
const char* LastErrorOf(ThreadRecord* record) noexcept;

// At the end of a call of FUNCTION: records REASON (empty when the call
// succeeded) as the thread's last error.
void RecordOutcome(ThreadRecord* record, const char* function, const std::string& reason) noexcept;

// At the end of a data call: what its change did (Changes and
// LastInsertRowid of the call; both 0 after a query or a failure), for
// QuorvelChanges and QuorvelLastInsertRowid.
void RecordChanges(ThreadRecord* record, std::int64_t changes, std::int64_t lastInsertRowid) noexcept;
// What the thread's latest data call changed; 0 before its first.
std::int64_t ChangesOf(const ThreadRecord* record) noexcept;
std::int64_t LastInsertRowidOf(const ThreadRecord* record) noexcept;

// Without the lock, after RecordOutcome: writes "FUNCTION: REASON" to the
// log that QUORVEL_LOG names, for a failed call.  A failure to write is
// passed over; nothing it does can change the call's result.
void LogOutcome(const char* function, const std::string& reason) noexcept;

// ---- A bind's moment with its own record, without the call lock -----------
// A bind changes its own thread's record only (its values, its outcome), so
// it runs without the call lock, counted among the binds in flight, while
// the records are open to binds.  The unload and a fork, which read or free
// every record, first close them to binds under the call lock and wait for
// the binds in flight; a bind that comes then takes the call lock.
class OwnRecordForBind {
public:
    OwnRecordForBind() noexcept;
    ~OwnRecordForBind();
    OwnRecordForBind(const OwnRecordForBind&) = delete;
    OwnRecordForBind& operator=(const OwnRecordForBind&) = delete;
    // The calling thread's record, made by an earlier call; null when the
    // records are closed to binds or the thread has none yet (the bind then
    // takes the call lock).
    ThreadRecord* Record() const { return record_; }

private:
    ThreadRecord* record_ = nullptr;
};
// Under the call lock: closes the records to binds and waits for those in
// flight, up to about two seconds; false when one is still in flight then
// (its thread was ended inside it).
bool CloseRecordsToBinds() noexcept;
// Under the call lock: opens them again, when they are made.
void OpenRecordsToBinds() noexcept;

// Data calls between the copy of the settings at their start and the
// recording of their outcome at their end.
void NoteCallStarted() noexcept;
void NoteCallEnded() noexcept;
bool CallsInFlight() noexcept;

}  // namespace quorvel
