// Each thread that calls gets a record of its own, reached through the
// platform's per-thread slot: the texts its calls return and its last error.  The records are kept in one list so that the
// unload can free them all: a thread that outlives the unload leaves
// nothing behind and runs none of the library's code when it ends.  A
// thread that ends while the library is loaded only marks its record; the
// next call reaps it, under the call lock, so that the end of a thread never
// has to wait for a call (on Windows it runs under the loader lock).
#include "threads/ThreadRecords.h"
#include "threads/IdleCloser.h"
#include "platform/Platform.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>


namespace quorvel {

struct ThreadRecord {
    // The outcome of the thread's latest call: "FUNCTION: REASON", or empty
    // after a success.  When memory ran out for the line, `lineLostBy` names
    // the function (a static text) and the line is "FUNCTION: out of memory".
    std::string lastError;
    const char* lineLostBy = nullptr;
    // The text QuorvelLastError handed out last, valid until the thread's
    // next QuorvelLastError call; `shownFallback` when there was no memory
    // to copy it (cut at its size).
    std::string shown;
    char shownFallback[256] = {};
    std::string path;      // GetDBPath
    std::string dateTime;  // GetDateTimeOfDB
    std::string data;      // GetDATAfromDB
    BoundValues values;    // for the thread's next data call
    std::string sparePath; // the last data call's path, for the next one's
    // What the thread's latest data call changed: QuorvelChanges and
    // QuorvelLastInsertRowid.
    std::int64_t changes = 0;
    std::int64_t lastInsertRowid = 0;
    std::optional<ThreadLocation> location;  // QuorvelSetThreadLocation
    std::unique_ptr<KeptConnection> kept;    // keep-open mode, between calls
    std::atomic<bool> ended{false};
    ThreadRecord* next = nullptr;
};

namespace {

// Every record, changed only under the call lock.
ThreadRecord* records = nullptr;
// How many records belong to threads that have ended.
std::atomic<int> endedRecords{0};
bool started = false;
// How many load sequences have started the records and not stopped them:
// one in the library; the test suite runs the sequence again inside it.
int starts = 0;
// Data calls in flight.
int callsInFlight = 0;

constexpr char kNoRecord[] = "QuorvelLastError: no memory for this thread's record";
constexpr char kOutOfMemoryReason[] = "out of memory";

// Whether the records may be marked (between the start and the stop), and
// how many threads' ends are marking one at this moment: the stop waits for
// those before it frees the records.  A thread's end that comes after the
// stop has begun sees `markable` false and touches nothing.
std::atomic<bool> markable{false};
std::atomic<int> marksInProgress{0};

// The binds that work on their own record without the call lock, and
// whether they may (see OwnRecordForBind).  Sequentially consistent: a bind
// counts itself and then looks whether the records are open; the unload or
// a fork closes them and then looks at the count, so at least one of the
// two sees the other.
std::atomic<int> bindsInFlight{0};
std::atomic<bool> openToBinds{false};

void MarkEnded(void* value) noexcept
{
    marksInProgress.fetch_add(1);
    if (markable.load()) {
        static_cast<ThreadRecord*>(value)->ended.store(true);
        endedRecords.fetch_add(1);
        // The idle closer reaps the record and closes its kept connection
        // within moments, with no other call: the pauses are woken without
        // the lock (a thread's end never waits for it), and a wake that
        // comes just before the closer waits is made up by its next look.
        if (KeepOpenMilliseconds() > 0) {
            WakePauses();
        }
    }
    marksInProgress.fetch_sub(1);
}

}  // namespace

void ReapEndedThreads() noexcept
{
    if (endedRecords.load() == 0) {
        return;
    }
    for (ThreadRecord** link = &records; *link != nullptr;) {
        ThreadRecord* record = *link;
        if (record->ended.load()) {
            *link = record->next;
            if (record->kept) {
                // Closed by the idle closer, not here under the lock.
                KeepConnectionOfEndedThread(std::move(record->kept));
                NudgeIdleCloser();
            }
            delete record;  // GCOVR_EXCL_BR_LINE: delete's own test for null; a listed record never is
            endedRecords.fetch_sub(1);
        } else {
            link = &record->next;
        }
    }
}

bool EndedThreadsToReap() noexcept
{
    return endedRecords.load() != 0;
}

ThreadRecord* ThisThreadRecord() noexcept
{
    if (!started) {
        return nullptr;
    }
    ReapEndedThreads();
    if (auto* record = static_cast<ThreadRecord*>(ThreadSlotValue())) {
        return record;
    }
    auto* record = new (std::nothrow) ThreadRecord();
    if (record == nullptr) {
        return nullptr;
    }
    // GCOVR_EXCL_START: setting a slot the library made fails only when the C library has no memory for its own table, which no test can arrange
    if (!SetThreadSlotValue(record)) {
        delete record;
        return nullptr;
    }
    // GCOVR_EXCL_STOP
    record->next = records;
    records = record;
    return record;
}

namespace {

// QUORVEL_LOG: "stderr", an absolute file path (appended to), or on Windows
// "debug" (OutputDebugStringW).  Read once per failed call; unset or any
// other value: nothing is written.  A failure to write is passed over.
void WriteToLog(const std::string& line)
{
    const std::optional<std::string> setting = EnvironmentSetting("QUORVEL_LOG");
    if (!setting || setting->empty()) {
        return;
    }
    const std::string& target = *setting;
    const std::string withEnd = line + "\n";
    if (target == "stderr") {
        (void)std::fputs(withEnd.c_str(), stderr);
        return;
    }
    if (target == "debug" && WriteToDebugger(withEnd)) {
        return;  // GCOVR_EXCL_LINE: only Windows has the debugger's channel; its suite runs under Wine
    }
    if (IsAbsolutePath(target)) {
        AppendToPrivateFile(target, withEnd);
    }
}

}  // namespace

void StartThreadRecords() noexcept
{
    if (starts++ == 0) {
        started = CreateThreadSlot(MarkEnded);
        markable.store(started);
        openToBinds.store(started);
    }
}

OwnRecordForBind::OwnRecordForBind() noexcept
{
    bindsInFlight.fetch_add(1);
    if (openToBinds.load()) {
        record_ = static_cast<ThreadRecord*>(ThreadSlotValue());
    }
}

OwnRecordForBind::~OwnRecordForBind()
{
    bindsInFlight.fetch_sub(1);
}

bool CloseRecordsToBinds() noexcept
{
    openToBinds.store(false);
    // A bind holds its record for a few hundred instructions.
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (bindsInFlight.load() != 0) {
        // GCOVR_EXCL_START: a bind in flight at the very moment of a fork or an unload is a race no test can aim at
        if (std::chrono::steady_clock::now() > giveUpAt) {
            return false;
        }
        std::this_thread::yield();
        // GCOVR_EXCL_STOP
    }
    return true;
}

void OpenRecordsToBinds() noexcept
{
    openToBinds.store(started);
}

void StopThreadRecords() noexcept
{
    if (starts == 0 || --starts > 0 || !started) {  // GCOVR_EXCL_BR_LINE: no unload sequence runs without its load (starts == 0)
        return;
    }
    // First the slot, so that no thread's end can reach a record any more;
    // then the ends already under way (POSIX runs them on the ending
    // threads, at any moment; Windows under the loader lock, as this) are
    // waited for: a few instructions each.
    DeleteThreadSlot();
    markable.store(false);
    while (marksInProgress.load() != 0) {
        std::this_thread::yield();  // GCOVR_EXCL_LINE: a thread's end at the very moment of the unload is a race no test can aim at
    }
    started = false;
    // A kept connection goes with its record: closed here, at the unload,
    // when no call is in flight.
    while (records != nullptr) {
        ThreadRecord* next = records->next;
        delete records;  // GCOVR_EXCL_BR_LINE: delete's own test for null; the loop has tested it
        records = next;
    }
    KeptConnections ofEndedThreads;
    TakeConnectionsOfEndedThreads(ofEndedThreads);
    ofEndedThreads.Clear();
    endedRecords.store(0);
}

bool LastThreadRecordsStart() noexcept
{
    return starts == 1;
}

std::string* TextOf(ThreadRecord* record, ThreadText which) noexcept
{
    if (record == nullptr) {
        return nullptr;
    }
    switch (which) {  // GCOVR_EXCL_BR_LINE: every ThreadText has its case
    case ThreadText::Path:
        return &record->path;
    case ThreadText::DateTime:
        return &record->dateTime;
    case ThreadText::Data:
        return &record->data;
    }
    return nullptr;  // GCOVR_EXCL_LINE: every ThreadText returns above; this keeps the compiler sure of it
}

std::unique_ptr<KeptConnection>* KeptConnectionOf(ThreadRecord* record) noexcept
{
    return record != nullptr ? &record->kept : nullptr;
}

void TakeKeptConnectionsUsedBefore(std::chrono::steady_clock::time_point before, KeptConnections& out) noexcept
{
    TakeConnectionsOfEndedThreads(out);
    for (ThreadRecord* record = records; record != nullptr; record = record->next) {
        TakeIfUsedBefore(record->kept, before, out);
    }
}

std::optional<std::chrono::steady_clock::time_point> OldestKeptConnectionUse() noexcept
{
    std::optional<std::chrono::steady_clock::time_point> oldest;
    for (ThreadRecord* record = records; record != nullptr; record = record->next) {
        if (record->kept && (!oldest || record->kept->lastUsed < *oldest)) {
            oldest = record->kept->lastUsed;
        }
    }
    return oldest;
}

std::optional<ThreadLocation>* LocationOf(ThreadRecord* record) noexcept
{
    return record != nullptr ? &record->location : nullptr;
}

std::string* SparePathOf(ThreadRecord* record) noexcept
{
    return record != nullptr ? &record->sparePath : nullptr;
}

BoundValues* ValuesOf(ThreadRecord* record) noexcept
{
    return record != nullptr ? &record->values : nullptr;
}

const char* LastErrorOf(ThreadRecord* record) noexcept
{
    if (record == nullptr) {
        return kNoRecord;
    }
    // A copy of its own, so that the thread's other calls, which record
    // their outcomes, leave the text the host holds alone.
    try {
        // Made apart and swapped in, so that the memory of the text handed
        // out before is given back (an empty text holds none).
        std::string text =
            record->lineLostBy != nullptr ? std::string(record->lineLostBy) + ": " + kOutOfMemoryReason : record->lastError;
        record->shown.swap(text);
        return record->shown.c_str();
    } catch (...) {
        // No memory for the copy: the fixed buffer needs none.
        if (record->lineLostBy != nullptr) {
            (void)std::snprintf(record->shownFallback, sizeof record->shownFallback, "%s: %s", record->lineLostBy,
                                kOutOfMemoryReason);
        } else {
            (void)std::snprintf(record->shownFallback, sizeof record->shownFallback, "%s", record->lastError.c_str());
        }
        return record->shownFallback;
    }
}

namespace {
// "FUNCTION: REASON" on one line, whatever the message holds.
std::string OutcomeLine(const char* function, const std::string& reason)
{
    std::string line = std::string(function) + ": " + reason;
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return line;
}
}  // namespace

namespace {
void RecordOutcomeIn(ThreadRecord* record, const char* function, const std::string& reason) noexcept
{
    try {
        record->lineLostBy = nullptr;
        if (reason.empty()) {
            // Its memory given back; a text made empty only here has none.
            if (!record->lastError.empty()) {
                std::string().swap(record->lastError);
            }
            return;
        }
        record->lastError = OutcomeLine(function, reason);
    } catch (...) {
        // Out of memory for the line: the result stands, and the thread is
        // told that memory ran out, never an earlier call's outcome.
        std::string().swap(record->lastError);
        record->lineLostBy = function;
    }
}

}  // namespace

void RecordOutcome(ThreadRecord* record, const char* function, const std::string& reason) noexcept
{
    if (record != nullptr) {
        RecordOutcomeIn(record, function, reason);
    }
}

void RecordChanges(ThreadRecord* record, std::int64_t changes, std::int64_t lastInsertRowid) noexcept
{
    if (record != nullptr) {
        record->changes = changes;
        record->lastInsertRowid = lastInsertRowid;
    }
}

std::int64_t ChangesOf(const ThreadRecord* record) noexcept
{
    return record != nullptr ? record->changes : 0;
}

std::int64_t LastInsertRowidOf(const ThreadRecord* record) noexcept
{
    return record != nullptr ? record->lastInsertRowid : 0;
}

void LogOutcome(const char* function, const std::string& reason) noexcept
{
    if (reason.empty()) {
        return;
    }
    try {
        WriteToLog(OutcomeLine(function, reason));
    } catch (...) {
        // No memory for the line: nothing is written.
    }
}

void NoteCallStarted() noexcept
{
    ++callsInFlight;
}

void NoteCallEnded() noexcept
{
    --callsInFlight;
}

bool CallsInFlight() noexcept
{
    return callsInFlight > 0;
}

}  // namespace quorvel
