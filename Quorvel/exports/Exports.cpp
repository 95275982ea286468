// The exported functions.  Each keeps every exception inside and returns
// with no connection open.  The call lock is held only while a call reads
// or writes shared state (the settings, the calling thread's record): a
// data call copies the settings at its start, opens, runs and closes on its
// own objects with no lock held, and takes the lock again to leave its text
// and its outcome in the thread's record.  A bind of a thread that has its
// record takes no lock (see BindWithoutTheLock).
#include "quorvel.h"

#include "database/DatabaseCall.h"
#include "database/SQLiteDB.h"
#include "threads/IdleCloser.h"
#include "threads/ThreadRecords.h"
#include "location/Location.h"
#include "platform/Platform.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

static_assert(quorvel::kMaxFailedSteps == QUORVEL_MAX_FAILED_STEPS, "the header publishes the library's limit");

using quorvel::CDatabaseCall;
using quorvel::theDatabase;
using quorvel::ThreadText;

namespace {

// Returned where there is no record to own a text.  Valid while loaded.
constexpr char kEmptyText[] = "";

constexpr char kNoObject[] = "the library is not loaded properly (no database object)";
constexpr char kOutOfMemory[] = "out of memory";
constexpr char kUnexpected[] = "unexpected error";
constexpr char kNoRecord[] = "no memory for this thread's record";

enum class OpenMode { ExistingFile, CreateIfMissing };

// A call's emptied vector of values goes back to the thread up to this many
// places; a larger one is freed.
constexpr std::size_t kMostSpareValues = 64;
// Likewise a call's path, for the thread's next call, up to this many bytes.
constexpr std::size_t kMostSparePathBytes = 65536;

// Holds the call lock for one scope.
class CallLockHeld {
public:
    CallLockHeld() noexcept { quorvel::LockCalls(); }
    ~CallLockHeld() { quorvel::UnlockCalls(); }
    CallLockHeld(const CallLockHeld&) = delete;
    CallLockHeld& operator=(const CallLockHeld&) = delete;
};

// Sets REASON for an exception that escaped a call's body.
void NoteException(std::string& reason, bool outOfMemory) noexcept
{
    try {
        reason = outOfMemory ? kOutOfMemory : kUnexpected;
    } catch (...) {  // GCOVR_EXCL_START: only a second allocation failing right after the first failure could get here
        reason.clear();  // cannot happen for texts this short; never thrown on
    }  // GCOVR_EXCL_STOP
}

// Runs BODY(reason, record) with the call lock held (RECORD: the calling
// thread's, or null), records the outcome in the same hold, and writes the
// log line after it.  Whatever escapes the body gives FAILUREVALUE.
template <typename Result, typename Body>
Result UnderCallLock(const char* function, Result failureValue, Body body) noexcept
{
    Result result = failureValue;
    std::string reason;
    {
        const CallLockHeld held;
        quorvel::ThreadRecord* const record = quorvel::ThisThreadRecord();
        try {
            result = body(reason, record);
        } catch (const std::bad_alloc&) {  // GCOVR_EXCL_BR_LINE: the other way out is the catch below
            result = failureValue;
            NoteException(reason, true);
        } catch (...) {  // GCOVR_EXCL_START: these bodies throw nothing but bad_alloc; kept so that none can end the process
            result = failureValue;
            NoteException(reason, false);
        }  // GCOVR_EXCL_STOP
        // A thread whose record could not be made is told why once memory
        // allows: its record is tried again for the outcome.
        quorvel::RecordOutcome(record != nullptr ? record : quorvel::ThisThreadRecord(), function, reason);
    }
    quorvel::LogOutcome(function, reason);
    return result;
}

// What a data call takes from the shared state at its start: the location,
// copied once, and the values the thread bound for it, which the thread
// then no longer has.
struct CallStart {
    // The path of the file: the folder, the separator and the name.
    std::string path;
    bool named = false;         // the location has a file name
    bool folderGiven = false;   // and a folder
    quorvel::BoundValues values;
    std::uint64_t interruptions = 0;  // QuorvelInterrupt from then on stops it
    // Keep-open mode: whether it is on, and the connection the thread kept.
    bool keepOpen = false;
    std::unique_ptr<quorvel::KeptConnection> kept;
};

// Every data call has this one shape.  Under the lock: the object tested,
// the location copied, the call counted as in flight, and the thread's
// earlier text of the function given back (BEGIN(record)); in keep-open
// mode the thread's kept connection taken, joining the calls in flight.
// Without the lock: the SQL and the folder tested, the file opened (or the
// kept connection checked against the file at the path), RUN(call, sql) run
// on the call's own connection, and the connection closed or kept.  Under
// the lock again: the call's value handed to FINISH(value, record), which gives
// what the export returns (a text function moves its text into the
// thread's record there), the outcome recorded, and a kept connection
// handed to the record.  A call on a kept connection takes the lock these
// two times only; one that opens takes it once more after the open, and
// around the close.  Nothing is thrown to the host.
template <typename Value, typename Begin, typename Runner, typename Finish>
auto DataCall(const char* function, const char* sql, OpenMode mode, Value failureValue, Begin begin, Runner run,
              Finish finish) noexcept -> decltype(finish(failureValue, nullptr))
{
    Value value = failureValue;
    std::string reason;
    bool loaded = false;
    bool counted = false;
    std::uint64_t interruptions = 0;
    // What a change did, for QuorvelChanges and QuorvelLastInsertRowid:
    // only a call that succeeded has changed anything.
    std::int64_t changes = 0;
    std::int64_t lastInsertRowid = 0;
    // The connection the call keeps for the thread's next one; closed at
    // the end, without the lock, when the thread's record cannot take it.
    std::unique_ptr<quorvel::KeptConnection> kept;
    // The calling thread's record, looked up under the lock.
    quorvel::ThreadRecord* record = nullptr;
    // The vector of the call's values, emptied, for the thread's next binds.
    quorvel::BoundValues spareValues;
    // The call's path, for the thread's next call to build its own in.
    std::string sparePath;
    try {
        CallStart start;
        {
            const CallLockHeld held;
            record = quorvel::ThisThreadRecord();
            if (quorvel::BoundValues* bound = quorvel::ValuesOf(record)) {
                // Forgotten whatever the call gives.
                start.values.swap(*bound);
            }
            if (theDatabase != nullptr) {
                loaded = true;
                begin(record);
                const std::optional<quorvel::ThreadLocation>* own = quorvel::LocationOf(record);
                const bool ofThread = own != nullptr && own->has_value();
                const std::string& folder = ofThread ? (*own)->folder : theDatabase->folderPath;
                const std::string& name = ofThread ? (*own)->name : theDatabase->fileName;
                start.named = !name.empty();
                start.folderGiven = !folder.empty();
                // Joined as it stands: no separator is added or dropped and
                // nothing is converted, so SQLite reads folder and name as
                // UTF-8.  In the room of the thread's last path: a path of
                // the same length or shorter takes no new memory.
                if (std::string* last = quorvel::SparePathOf(record)) {
                    start.path = std::move(*last);
                }
                start.path.clear();
                static_assert(sizeof quorvel::kPathSeparator == 2, "the separator is one character");
                start.path.reserve(folder.size() + 1 + name.size());
                start.path.append(folder);
                start.path.push_back(quorvel::kPathSeparator[0]);
                start.path.append(name);
                start.interruptions = quorvel::InterruptionCount();
                interruptions = start.interruptions;
                start.keepOpen = quorvel::KeepOpenMilliseconds() > 0;
                // In this hold rather than one of its own: a call that
                // reuses its connection takes the lock at its start and its
                // end only.
                start.kept = quorvel::TakeKeptConnectionForCall(quorvel::KeptConnectionOf(record));
                quorvel::NoteCallStarted();
                counted = true;
            }
        }
        if (!loaded) {
            reason = kNoObject;
        } else if (sql == nullptr) {
            reason = "no SQL text (a null pointer)";
        } else if (!start.named) {
            // Neither SetDBPath nor QuorvelSetThreadLocation has named a
            // file (both refuse an empty name): the path would be the folder.
            reason = "no database file name: call SetDBPath first";
        } else if (!start.folderGiven) {
            // The default folder could not be named, or the host gave an
            // empty one: the path would begin at the root of the file
            // system (of the current drive on Windows).  Nothing is opened
            // or written.
            reason = "no folder for the database file";
        } else if (mode == OpenMode::CreateIfMissing && !start.values.empty()) {
            // A script's statements take no values; nothing is opened.
            reason = "a script takes no values (values were bound for this call)";  // GCOVR_EXCL_BR_LINE: only the script's instance runs this; the other four count its branches as never taken
        } else {
            CDatabaseCall call(std::move(start.path), std::move(start.values), start.interruptions, start.keepOpen,
                               std::move(start.kept), sql);
            // GCOVR_EXCL_BR_START: each export passes one mode, so each instance takes one side only
            const bool opened = mode == OpenMode::CreateIfMissing ? call.OpenDatabaseForCreate() : call.OpenDatabase();
            // GCOVR_EXCL_BR_STOP
            if (opened) {
                value = run(call, sql);
            }
            call.CloseDatabase();
            reason = call.TakeFailure();
            if (reason.empty()) {
                changes = call.Changes();
                lastInsertRowid = call.LastInsertRowid();
            }
            kept = call.TakeKept();
            spareValues = call.TakeEmptiedValues();
            start.path = call.TakePath();
        }
        // Also from a call that ended before its open: the thread keeps the
        // same room whatever its calls gave.
        sparePath = std::move(start.path);
    } catch (const std::bad_alloc&) {
        // The call's objects are gone by now: its connection is closed.
        value = failureValue;
        NoteException(reason, true);
        changes = lastInsertRowid = 0;
    } catch (...) {
        value = failureValue;
        NoteException(reason, false);
        changes = lastInsertRowid = 0;
    }
    decltype(finish(failureValue, nullptr)) result;
    {
        const CallLockHeld held;
        if (counted) {
            quorvel::NoteCallEnded();
        }
        // The record of the first hold stays while the call is counted in
        // flight (the unload leaves the records then); otherwise it is
        // looked up again: an unload at the process's exit may have removed
        // the records in between, or memory may allow one now.
        if (!counted || record == nullptr) {
            record = quorvel::ThisThreadRecord();
        }
        result = finish(value, loaded ? record : nullptr);
        quorvel::RecordOutcome(record, function, reason);
        quorvel::RecordChanges(record, changes, lastInsertRowid);
        quorvel::BoundValues* bound = quorvel::ValuesOf(record);
        if (bound != nullptr && bound->capacity() == 0 && spareValues.capacity() <= kMostSpareValues) {
            bound->swap(spareValues);
        }
        std::string* last = quorvel::SparePathOf(record);
        if (last != nullptr && sparePath.capacity() <= kMostSparePathBytes) {
            *last = std::move(sparePath);
        }
        if (kept) {
            quorvel::HandBackKeptConnection(
                kept, interruptions, quorvel::EnsureIdleCloser() ? quorvel::KeptConnectionOf(record) : nullptr);
        }
    }
    kept.reset();
    quorvel::LogOutcome(function, reason);
    return result;
}

// A change or an integer query: the value is the result.
template <typename Value, typename Runner>
Value ValueCall(const char* function, const char* sql, OpenMode mode, Value failureValue, Runner run) noexcept
{
    return DataCall(
        function, sql, mode, failureValue, [](quorvel::ThreadRecord*) {}, run,
        [](Value value, quorvel::ThreadRecord*) noexcept { return value; });
}

// A text query: the thread's earlier text of the function is taken out of
// its record at the start, and its buffer holds the new text, so that a
// text of a size the thread has had before needs no new memory (the buffer
// kept is bounded: BoundTextBuffer).  At the end the new text (empty after
// a failure) becomes the thread's, valid until the thread's next call of
// the function.  Without an object or a record: the static empty text.
const char* TextCall(const char* function, const char* sql, ThreadText which) noexcept
{
    std::string buffer;
    return DataCall(
        function, sql, OpenMode::ExistingFile, std::string(),
        [which, &buffer](quorvel::ThreadRecord* record) {
            if (std::string* text = quorvel::TextOf(record, which)) {
                buffer = std::move(*text);
            }
        },
        [&buffer](CDatabaseCall& call, const char* query) {
            call.QueryLastText(query, buffer);
            quorvel::BoundTextBuffer(buffer);
            return std::move(buffer);
        },
        [which](std::string& text, quorvel::ThreadRecord* record) noexcept -> const char* {
            std::string* kept = quorvel::TextOf(record, which);
            if (kept == nullptr) {
                return kEmptyText;
            }
            *kept = std::move(text);
            return kept->c_str();
        });
}

}  // namespace

extern "C" {

QUORVEL_API bool SetDBPath(const char* name)
{
    // The default folder is looked up and created with no lock held: that
    // is file work.  The object is tested first, so that nothing is created
    // for a library not loaded properly.
    bool loaded = false;
    std::optional<std::string> folder;
    try {
        {
            const CallLockHeld held;
            loaded = theDatabase != nullptr;
        }
        if (loaded && name != nullptr && *name != '\0') {
            folder = quorvel::ResolveAppDataFolder();
        }
    } catch (...) {
        folder.reset();  // the name is then refused below, as out of memory
    }
    return UnderCallLock("SetDBPath", false, [&](std::string& reason, quorvel::ThreadRecord*) {
        if (theDatabase == nullptr) {
            reason = kNoObject;
            return false;
        }
        if (name == nullptr || *name == '\0') {
            // An empty name would make the path the folder itself.
            reason = name == nullptr ? "no name (a null pointer)" : "the name is empty";
            return false;
        }
        if (!folder) {
            throw std::bad_alloc();
        }
        std::string newName(name);
        theDatabase->fileName.swap(newName);
        theDatabase->folderPath.swap(*folder);
        return true;
    });
}

QUORVEL_API bool SetCustomPath(const char* folder)
{
    return UnderCallLock("SetCustomPath", false, [&](std::string& reason, quorvel::ThreadRecord*) {
        if (theDatabase == nullptr) {
            reason = kNoObject;
            return false;
        }
        if (folder == nullptr || *folder == '\0') {
            // An empty folder would put the file at the root of the file
            // system; the folder in force stays.
            reason = folder == nullptr ? "no folder (a null pointer)" : "the folder is empty";
            return false;
        }
        theDatabase->folderPath.assign(folder);
        return true;
    });
}

QUORVEL_API const char* GetDBPath(void)
{
    const auto body = [](std::string& reason, quorvel::ThreadRecord* record) -> const char* {
        if (theDatabase == nullptr) {
            reason = kNoObject;
            return kEmptyText;
        }
        const std::optional<quorvel::ThreadLocation>* own = quorvel::LocationOf(record);
        std::string path = own != nullptr && own->has_value()
                               ? (*own)->folder + quorvel::kPathSeparator + (*own)->name
                               : theDatabase->folderPath + quorvel::kPathSeparator + theDatabase->fileName;
        std::string* kept = quorvel::TextOf(record, ThreadText::Path);
        if (kept == nullptr) {
            reason = kNoRecord;
            return kEmptyText;
        }
        kept->swap(path);
        return kept->c_str();
    };
    return UnderCallLock("GetDBPath", static_cast<const char*>(kEmptyText), body);
}

namespace {

// Why NAME cannot name a file of a folder given apart: empty, or holding a
// separator (the folder belongs in its own argument).  Null when it can.
const char* WhyNotAThreadFileName(const char* name)
{
    if (*name == '\0') {
        return "the name is empty";
    }
    for (const char* c = name; *c != '\0'; ++c) {
#if defined(_WIN32)
        const bool separator = *c == '\\' || *c == '/';
#else
        const bool separator = *c == '/';
#endif
        if (separator) {
            return "the name holds a separator: give the folder as the folder";
        }
    }
    return nullptr;
}

}  // namespace

QUORVEL_API bool QuorvelSetThreadLocation(const char* folder, const char* name)
{
    // As SetDBPath: the default folder is looked up and created with no lock
    // held, and only for input that will be taken.
    const bool useDefault = folder == nullptr && name != nullptr && WhyNotAThreadFileName(name) == nullptr;
    bool loaded = false;
    std::optional<std::string> defaultFolder;
    try {
        {
            const CallLockHeld held;
            loaded = theDatabase != nullptr;
        }
        if (loaded && useDefault) {
            defaultFolder = quorvel::ResolveAppDataFolder();
        }
    } catch (...) {
        defaultFolder.reset();  // refused below, as out of memory
    }
    return UnderCallLock("QuorvelSetThreadLocation", false, [&](std::string& reason, quorvel::ThreadRecord* record) {
        if (theDatabase == nullptr) {
            reason = kNoObject;
            return false;
        }
        std::optional<quorvel::ThreadLocation>* own = quorvel::LocationOf(record);
        if (own == nullptr) {
            reason = kNoRecord;
            return false;
        }
        if (folder == nullptr && name == nullptr) {
            own->reset();  // the process's location again
            return true;
        }
        if (name == nullptr) {
            reason = "no name (a null pointer) for the folder";
            return false;
        }
        if (const char* refused = WhyNotAThreadFileName(name)) {
            reason = refused;
            return false;
        }
        if (folder != nullptr && *folder == '\0') {
            reason = "the folder is empty";
            return false;
        }
        std::string chosenFolder;
        if (folder != nullptr) {
            chosenFolder = folder;
        } else if (defaultFolder) {
            chosenFolder = std::move(*defaultFolder);
        } else {
            throw std::bad_alloc();  // the lookup above found no memory
        }
        // A name Windows reads as a device, or as another file than the one
        // named, is refused here as every data call would refuse it.
        const std::string path = chosenFolder + quorvel::kPathSeparator + name;
        // GCOVR_EXCL_START: only Windows refuses a name (POSIX's WhyNotAFileName never does); the Windows suite tests it
        if (const std::optional<std::string> refused = quorvel::WhyNotAFileName(path)) {
            reason = *refused + ": " + path;
            return false;
        }
        // GCOVR_EXCL_STOP
        own->emplace(quorvel::ThreadLocation{std::move(chosenFolder), name});
        return true;
    });
}

QUORVEL_API bool CreateTableinDB(const char* sql)
{
    return ValueCall("CreateTableinDB", sql, OpenMode::CreateIfMissing, false,
                     [](CDatabaseCall& call, const char* script) { return call.RunScript(script); });
}

QUORVEL_API bool UpdateValueinDB(const char* sql)
{
    return ValueCall("UpdateValueinDB", sql, OpenMode::ExistingFile, false,
                     [](CDatabaseCall& call, const char* statement) { return call.RunSingleStep(statement); });
}

QUORVEL_API int64_t CountRowsinDB(const char* sql)
{
    return ValueCall("CountRowsinDB", sql, OpenMode::ExistingFile, int64_t{0},
                     [](CDatabaseCall& call, const char* query) { return call.QueryLastValue(query); });
}

QUORVEL_API const char* GetDateTimeOfDB(const char* sql)
{
    return TextCall("GetDateTimeOfDB", sql, ThreadText::DateTime);
}

QUORVEL_API const char* GetDATAfromDB(const char* sql)
{
    return TextCall("GetDATAfromDB", sql, ThreadText::Data);
}

namespace {

constexpr char kBadIndex[] = "the parameter index must be 1 or more";

// Sets VALUE as the one for parameter VALUE.index in VALUES, replacing one
// set before.  Only the room for a new value can run out (std::bad_alloc).
void SetValue(quorvel::BoundValues& values, quorvel::BoundValue&& value)
{
    for (quorvel::BoundValue& existing : values) {
        if (existing.index == value.index) {
            existing = std::move(value);
            return;
        }
    }
    values.push_back(std::move(value));
}

// A bind of a thread that has its record, without the call lock: the values
// are the thread's own, and the record is held as one of the binds in
// flight, which the unload and a fork wait for before they touch the
// records.  True, with BOUND the bind's result, when it ran; false when the
// bind must take the lock instead (the thread's first call, or the records
// closed to binds).
bool BindWithoutTheLock(const char* function, quorvel::BoundValue& value, bool& bound) noexcept
{
    std::string reason;
    bound = false;
    {
        const quorvel::OwnRecordForBind own;
        quorvel::ThreadRecord* const record = own.Record();
        if (record == nullptr) {
            return false;
        }
        try {
            SetValue(*quorvel::ValuesOf(record), std::move(value));
            bound = true;
        } catch (...) {  // only the room for a new value can run out
            NoteException(reason, true);
        }
        quorvel::RecordOutcome(record, function, reason);
    }
    quorvel::LogOutcome(function, reason);
    return true;
}

// Sets the calling thread's value for parameter INDEX (replacing one set
// before) for its next data call.
bool Bind(const char* function, int index, quorvel::BoundValue&& value) noexcept
{
    value.index = index;
    bool bound = false;
    if (index >= 1 && BindWithoutTheLock(function, value, bound)) {
        return bound;
    }
    return UnderCallLock(function, false, [&](std::string& reason, quorvel::ThreadRecord* record) {
        if (index < 1) {
            reason = kBadIndex;
            return false;
        }
        quorvel::BoundValues* values = quorvel::ValuesOf(record);
        if (values == nullptr) {
            reason = kNoRecord;
            return false;
        }
        SetValue(*values, std::move(value));
        return true;
    });
}

}  // namespace

QUORVEL_API bool QuorvelBindText(int index, const char* value)
{
    if (value == nullptr) {
        return UnderCallLock("QuorvelBindText", false, [](std::string& reason, quorvel::ThreadRecord*) {
            reason = "no text (a null pointer): use QuorvelBindNull for NULL";
            return false;
        });
    }
    try {
        quorvel::BoundValue text;
        text.kind = quorvel::BoundValue::Kind::Text;
        text.text = value;
        return Bind("QuorvelBindText", index, std::move(text));
    } catch (...) {
        return UnderCallLock("QuorvelBindText", false, [](std::string& reason, quorvel::ThreadRecord*) {
            reason = kOutOfMemory;
            return false;
        });
    }
}

QUORVEL_API bool QuorvelBindInteger(int index, int64_t value)
{
    quorvel::BoundValue integer;
    integer.kind = quorvel::BoundValue::Kind::Integer;
    integer.integer = value;
    return Bind("QuorvelBindInteger", index, std::move(integer));
}

QUORVEL_API bool QuorvelBindReal(int index, double value)
{
    quorvel::BoundValue real;
    real.kind = quorvel::BoundValue::Kind::Real;
    real.real = value;
    return Bind("QuorvelBindReal", index, std::move(real));
}

QUORVEL_API bool QuorvelBindBlob(int index, const void* data, int64_t size)
{
    if (size < 0 || (data == nullptr && size > 0)) {
        return UnderCallLock("QuorvelBindBlob", false, [size](std::string& reason, quorvel::ThreadRecord*) {
            reason = size < 0 ? "the size cannot be negative" : "no bytes (a null pointer) for a size above 0";
            return false;
        });
    }
    try {
        quorvel::BoundValue blob;
        blob.kind = quorvel::BoundValue::Kind::Blob;
        blob.text.assign(static_cast<const char*>(data), static_cast<size_t>(size));
        return Bind("QuorvelBindBlob", index, std::move(blob));
    } catch (...) {
        return UnderCallLock("QuorvelBindBlob", false, [](std::string& reason, quorvel::ThreadRecord*) {
            reason = kOutOfMemory;
            return false;
        });
    }
}

QUORVEL_API bool QuorvelBindNull(int index)
{
    return Bind("QuorvelBindNull", index, quorvel::BoundValue());
}

QUORVEL_API void QuorvelClearBindings(void)
{
    UnderCallLock("QuorvelClearBindings", false, [](std::string&, quorvel::ThreadRecord* record) {
        if (quorvel::BoundValues* values = quorvel::ValuesOf(record)) {
            quorvel::BoundValues().swap(*values);
        }
        return true;
    });
}

QUORVEL_API bool QuorvelSetBusyTimeout(int64_t milliseconds)
{
    return UnderCallLock("QuorvelSetBusyTimeout", false, [&](std::string& reason, quorvel::ThreadRecord*) {
        if (milliseconds < 0) {
            reason = "the busy timeout cannot be negative (0 waits without limit)";
            return false;
        }
        quorvel::SetBusyLimit(milliseconds);
        return true;
    });
}

QUORVEL_API bool QuorvelSetKeepOpen(int64_t idleMilliseconds)
{
    quorvel::KeptConnections idle;
    const bool set = UnderCallLock("QuorvelSetKeepOpen", false, [&](std::string& reason, quorvel::ThreadRecord*) {
        if (idleMilliseconds < 0) {
            reason = "the idle time cannot be negative (0 keeps no connection open)";
            return false;
        }
        quorvel::SetKeepOpenMilliseconds(idleMilliseconds);
        if (idleMilliseconds == 0) {
            // Those not in a call now close at once, here, without the
            // lock; those in a call close at its end.
            quorvel::TakeKeptConnectionsUsedBefore(std::chrono::steady_clock::time_point::max(), idle);
        }
        quorvel::NudgeIdleCloser();
        return true;
    });
    quorvel::CloseKeptConnections(idle);
    return set;
}

QUORVEL_API void QuorvelInterrupt(void)
{
    UnderCallLock("QuorvelInterrupt", false, [](std::string&, quorvel::ThreadRecord*) {
        quorvel::InterruptCallsInFlight();
        return true;
    });
}

QUORVEL_API int64_t QuorvelChanges(void)
{
    // As QuorvelLastError: under the call lock for a moment, changing nothing.
    const CallLockHeld held;
    return quorvel::ChangesOf(quorvel::ThisThreadRecord());
}

QUORVEL_API int64_t QuorvelLastInsertRowid(void)
{
    const CallLockHeld held;
    return quorvel::LastInsertRowidOf(quorvel::ThisThreadRecord());
}

QUORVEL_API const char* QuorvelLastError(void)
{
    // Under the call lock, for a moment: the record list is shared.  It
    // reports the thread's latest call and changes nothing itself.
    const CallLockHeld held;
    return quorvel::LastErrorOf(quorvel::ThisThreadRecord());
}

}  // extern "C"
