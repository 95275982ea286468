// The eight exported functions.  Each tests the process-wide object first,
// keeps every exception inside, and returns with no connection open.
#include "quorvel.h"

#include "database/SQLiteDB.h"
#include "platform/Platform.h"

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

// Runs one export's body under the call lock.  Whatever escapes the body
// (memory running out, above all) gives the export's failure value; the
// connection, if one was open, has been closed on the way out.
template <typename Body, typename Failure>
auto Guarded(Body body, Failure failure) noexcept -> decltype(body())
{
    const SerialisedCall serialised;
    try {
        return body();
    } catch (...) {
        return failure();
    }
}

// Every data call has this one shape: the object and the SQL tested, the
// file opened, the runner run on the connection, the connection closed
// (unless the runner closed it after a failure), and nothing thrown to the
// host.  `run(db, sql)` gives the result of a call that opened the file;
// `fail(db)` the failure value, for a null object too.  It must not throw.
template <typename Runner, typename Failure>
auto DataCall(const char* sql, OpenMode mode, Runner run, Failure fail) noexcept -> decltype(fail(nullptr))
{
    return Guarded(
        [&]() -> decltype(fail(nullptr)) {
            CSQLiteDB* db = theDatabase;
            if (db == nullptr || sql == nullptr) {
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
        [&] {
            CSQLiteDB* db = theDatabase;
            if (db == nullptr || name == nullptr) {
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
        [&] {
            CSQLiteDB* db = theDatabase;
            if (db == nullptr || folder == nullptr) {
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
        []() -> const char* {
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
        sql, OpenMode::CreateIfMissing,
        [](CSQLiteDB& db, const char* script) { return db.RunScript(script, db.dbHandle); }, ChangeFailed);
}

QUORVEL_API bool UpdateValueinDB(const char* sql)
{
    return DataCall(
        sql, OpenMode::ExistingFile,
        [](CSQLiteDB& db, const char* statement) { return db.RunSingleStep(statement, db.dbHandle); }, ChangeFailed);
}

QUORVEL_API int64_t CountRowsinDB(const char* sql)
{
    return DataCall(
        sql, OpenMode::ExistingFile,
        [](CSQLiteDB& db, const char* query) { return db.QueryLastValue(query, db.dbHandle); },
        [](CSQLiteDB*) -> int64_t { return 0; });
}

QUORVEL_API const char* GetDateTimeOfDB(const char* sql)
{
    return DataCall(sql, OpenMode::ExistingFile, TextQuery(TextTarget::DateTime), TextFailure(TextTarget::DateTime));
}

QUORVEL_API const char* GetDATAfromDB(const char* sql)
{
    return DataCall(sql, OpenMode::ExistingFile, TextQuery(TextTarget::Data), TextFailure(TextTarget::Data));
}

}  // extern "C"
