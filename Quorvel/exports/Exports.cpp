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

// Starts a data call: takes the location in force and opens the file.  The
// connection (or null) is left in dbHandle.
bool OpenForCall(CSQLiteDB& db, OpenMode mode)
{
    db.openFolder = db.folderPath;
    std::string name = db.fileName;
    db.dbHandle = mode == OpenMode::CreateIfMissing ? db.OpenDatabaseForCreate(std::move(name))
                                                    : db.OpenDatabase(std::move(name));
    return db.dbHandle != nullptr;
}

// Ends a data call.  A runner that failed has closed the connection already.
void CloseIfOpen(CSQLiteDB& db) noexcept
{
    if (db.dbHandle != nullptr) {
        db.CloseDatabase(db.dbHandle);
    }
}

// Runs one export's body.  Whatever escapes it (memory running out, above
// all) closes a connection left open and gives the export's failure value.
template <typename Body, typename Failure>
auto Guarded(Body body, Failure failure) noexcept -> decltype(body())
{
    try {
        return body();
    } catch (...) {
        if (theDatabase != nullptr) {
            CloseIfOpen(*theDatabase);
        }
        return failure();
    }
}

bool RunChange(const char* sql, OpenMode mode, bool (CSQLiteDB::*runner)(const char*, sqlite3*))
{
    return Guarded(
        [&] {
            CSQLiteDB* db = theDatabase;
            if (db == nullptr || sql == nullptr || !OpenForCall(*db, mode)) {
                return false;
            }
            const bool ran = (db->*runner)(sql, db->dbHandle);
            CloseIfOpen(*db);
            return ran;
        },
        [] { return false; });
}

const char* RunTextQuery(const char* sql, TextTarget which)
{
    CSQLiteDB* db = theDatabase;
    if (db == nullptr) {
        return kEmptyText;
    }
    std::string& target = db->TextFor(which);
    return Guarded(
        [&]() -> const char* {
            if (sql == nullptr || !OpenForCall(*db, OpenMode::ExistingFile)) {
                // No answer: an empty text, never the answer to an earlier
                // query.
                target.clear();
            } else {
                db->QueryLastText(sql, db->dbHandle, target);
                CloseIfOpen(*db);
            }
            return target.c_str();
        },
        [&]() -> const char* {
            target.clear();
            return target.c_str();
        });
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
    return RunChange(sql, OpenMode::CreateIfMissing, &CSQLiteDB::RunScript);
}

QUORVEL_API bool UpdateValueinDB(const char* sql)
{
    return RunChange(sql, OpenMode::ExistingFile, &CSQLiteDB::RunSingleStep);
}

QUORVEL_API int64_t CountRowsinDB(const char* sql)
{
    return Guarded(
        [&]() -> int64_t {
            CSQLiteDB* db = theDatabase;
            if (db == nullptr || sql == nullptr || !OpenForCall(*db, OpenMode::ExistingFile)) {
                return 0;
            }
            const int64_t value = db->QueryLastValue(sql, db->dbHandle);
            CloseIfOpen(*db);
            return value;
        },
        []() -> int64_t { return 0; });
}

QUORVEL_API const char* GetDateTimeOfDB(const char* sql)
{
    return RunTextQuery(sql, TextTarget::DateTime);
}

QUORVEL_API const char* GetDATAfromDB(const char* sql)
{
    return RunTextQuery(sql, TextTarget::Data);
}

}  // extern "C"
