// The eight exported functions.  Each tests the process-wide object first,
// keeps every exception inside, and returns with no connection open.
#include "quorvel.h"

#include "database/SQLiteDB.h"
#include "exports/LastError.h"
#include "platform/Platform.h"

#include <new>
#include <string>
#include <utility>

using quorvel::CSQLiteDB;
using quorvel::TextTarget;
using quorvel::theDatabase;

namespace {

// Returned where there is no object to own a text.  Valid while loaded.
constexpr char kEmptyText[] = "";

enum class OpenMode { ExistingFile, CreateIfMissing };

// Holds the process-wide call lock for the whole of one export, so that
// calls from several threads run one after the other, each seeing the state
// the one before it left.
class SerialisedCall {
public:
    SerialisedCall() noexcept { quorvel::LockCalls(); }
    ~SerialisedCall() { quorvel::UnlockCalls(); }
    SerialisedCall(const SerialisedCall&) = delete;
    SerialisedCall& operator=(const SerialisedCall&) = delete;
};

// Owns the connection of one data call: takes the location in force and
// opens the file into dbHandle when it is made, and closes the connection
// when the call ends, however it ends (an exception included), unless a
// runner has already closed it after a failure, which leaves dbHandle null.
class CallConnection {
public:
    CallConnection(CSQLiteDB& db, OpenMode mode) : db_(db)
    {
        db.openFolder = db.folderPath;
        std::string name = db.fileName;
        db.dbHandle = mode == OpenMode::CreateIfMissing ? db.OpenDatabaseForCreate(std::move(name))
                                                        : db.OpenDatabase(std::move(name));
    }
    ~CallConnection()
    {
        if (db_.dbHandle != nullptr) {
            db_.CloseDatabase(db_.dbHandle);
        }
    }
    CallConnection(const CallConnection&) = delete;
    CallConnection& operator=(const CallConnection&) = delete;

    bool IsOpen() const { return db_.dbHandle != nullptr; }

private:
    CSQLiteDB& db_;
};

constexpr char kNoObject[] = "the library is not loaded properly (no database object)";

// Records how one export's call ended, when it ends: the reason it failed
// (left in the object's `failure` by whatever failed, or given here), or
// nothing when it succeeded.  Made with the call lock held.
class CallOutcome {
public:
    explicit CallOutcome(const char* function) noexcept : function_(function)
    {
        if (theDatabase != nullptr) {
            theDatabase->failure.clear();
        }
    }
    ~CallOutcome()
    {
        try {
            std::string reason = own_;
            if (reason.empty() && theDatabase != nullptr) {
                reason.swap(theDatabase->failure);
            }
            if (reason.empty() && theDatabase == nullptr) {
                reason = kNoObject;
            }
            quorvel::RecordOutcome(function_, reason);
        } catch (...) {
            quorvel::RecordOutcome(function_, std::string());
        }
    }
    CallOutcome(const CallOutcome&) = delete;
    CallOutcome& operator=(const CallOutcome&) = delete;

    // A reason of the export's own; it wins over one left in the object.
    void Fail(const char* reason) noexcept
    {
        try {
            own_ = reason;
        } catch (...) {
        }
    }

private:
    const char* function_;
    std::string own_;
};

// Runs one export's body under the call lock.  Whatever escapes the body
// (memory running out, above all) gives the export's failure value; the
// connection, if one was open, has been closed on the way out.  FUNCTION
// names the export in the text QuorvelLastError returns.
template <typename Body, typename Failure>
auto Guarded(const char* function, Body body, Failure failure) noexcept -> decltype(body(std::declval<CallOutcome&>()))
{
    const SerialisedCall serialised;
    CallOutcome outcome(function);
    try {
        return body(outcome);
    } catch (const std::bad_alloc&) {
        outcome.Fail("out of memory");
        return failure();
    } catch (...) {
        outcome.Fail("unexpected error");
        return failure();
    }
}

// Every data call has this one shape: the object and the SQL tested, the
// file opened, the runner run on the connection, the connection closed
// (unless the runner closed it after a failure), and nothing thrown to the
// host.  `run(db, sql)` gives the result of a call that opened the file;
// `fail(db)` the failure value, for a null object too.  It must not throw.
template <typename Runner, typename Failure>
auto DataCall(const char* function, const char* sql, OpenMode mode, Runner run, Failure fail) noexcept
    -> decltype(fail(nullptr))
{
    return Guarded(
        function,
        [&](CallOutcome& outcome) -> decltype(fail(nullptr)) {
            CSQLiteDB* db = theDatabase;
            if (db == nullptr) {
                return fail(db);
            }
            if (sql == nullptr) {
                outcome.Fail("no SQL text (a null pointer)");
                return fail(db);
            }
            if (db->folderPath.empty()) {
                // The default folder could not be named, or the host gave an
                // empty one: the path would begin at the root of the file
                // system (of the current drive on Windows).  Nothing is
                // opened or written.
                outcome.Fail("no folder for the database file");
                return fail(db);
            }
            const CallConnection connection(*db, mode);
            if (!connection.IsOpen()) {
                return fail(db);
            }
            return run(*db, sql);
        },
        [&] { return fail(theDatabase); });
}

bool ChangeFailed(CSQLiteDB*)
{
    return false;
}

// A text function without an answer returns its own text, emptied; without
// an object, the static empty text.
auto TextFailure(TextTarget which)
{
    return [which](CSQLiteDB* db) noexcept -> const char* {
        if (db == nullptr) {
            return kEmptyText;
        }
        std::string& target = db->TextFor(which);
        quorvel::ReleaseText(target);
        return target.c_str();
    };
}

auto TextQuery(TextTarget which)
{
    return [which](CSQLiteDB& db, const char* sql) -> const char* {
        std::string& target = db.TextFor(which);
        db.QueryLastText(sql, db.dbHandle, target);
        return target.c_str();
    };
}

}  // namespace

extern "C" {

QUORVEL_API bool SetDBPath(const char* name)
{
    return Guarded(
        "SetDBPath",
        [&](CallOutcome& outcome) {
            CSQLiteDB* db = theDatabase;
            if (db == nullptr) {
                return false;
            }
            if (name == nullptr) {
                outcome.Fail("no name (a null pointer)");
                return false;
            }
            std::string newName(name);
            std::string newFolder = db->ResolveAppDataFolder();
            db->fileName.swap(newName);
            db->folderPath.swap(newFolder);
            return true;
        },
        [] { return false; });
}

QUORVEL_API bool SetCustomPath(const char* folder)
{
    return Guarded(
        "SetCustomPath",
        [&](CallOutcome& outcome) {
            CSQLiteDB* db = theDatabase;
            if (db == nullptr) {
                return false;
            }
            if (folder == nullptr || *folder == '\0') {
                // An empty folder would put the file at the root of the file
                // system; the folder in force stays.
                outcome.Fail(folder == nullptr ? "no folder (a null pointer)" : "the folder is empty");
                return false;
            }
            db->folderPath.assign(folder);
            return true;
        },
        [] { return false; });
}

QUORVEL_API const char* GetDBPath(void)
{
    return Guarded(
        "GetDBPath",
        [](CallOutcome&) -> const char* {
            CSQLiteDB* db = theDatabase;
            if (db == nullptr) {
                return kEmptyText;
            }
            std::string path = db->folderPath + quorvel::kPathSeparator + db->fileName;
            db->fullPath.swap(path);
            return db->fullPath.c_str();
        },
        []() -> const char* { return kEmptyText; });
}

QUORVEL_API bool CreateTableinDB(const char* sql)
{
    return DataCall(
        "CreateTableinDB", sql, OpenMode::CreateIfMissing,
        [](CSQLiteDB& db, const char* script) { return db.RunScript(script, db.dbHandle); }, ChangeFailed);
}

QUORVEL_API bool UpdateValueinDB(const char* sql)
{
    return DataCall(
        "UpdateValueinDB", sql, OpenMode::ExistingFile,
        [](CSQLiteDB& db, const char* statement) { return db.RunSingleStep(statement, db.dbHandle); }, ChangeFailed);
}

QUORVEL_API int64_t CountRowsinDB(const char* sql)
{
    return DataCall(
        "CountRowsinDB", sql, OpenMode::ExistingFile,
        [](CSQLiteDB& db, const char* query) { return db.QueryLastValue(query, db.dbHandle); },
        [](CSQLiteDB*) -> int64_t { return 0; });
}

QUORVEL_API const char* GetDateTimeOfDB(const char* sql)
{
    return DataCall("GetDateTimeOfDB", sql, OpenMode::ExistingFile, TextQuery(TextTarget::DateTime),
                    TextFailure(TextTarget::DateTime));
}

QUORVEL_API const char* GetDATAfromDB(const char* sql)
{
    return DataCall("GetDATAfromDB", sql, OpenMode::ExistingFile, TextQuery(TextTarget::Data),
                    TextFailure(TextTarget::Data));
}

QUORVEL_API const char* QuorvelLastError(void)
{
    // Under the call lock, like every export: the record list is shared.
    // It reports the thread's latest call and changes nothing itself.
    const SerialisedCall serialised;
    return quorvel::LastErrorOfThisThread();
}

}  // extern "C"
