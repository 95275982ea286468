// CSQLiteDB: the library's one process-wide object.  It holds every piece of
// state (the location, the connection of the call in progress, the result
// texts) and carries the connection handling and the statement runners that
// the exported functions are built from.
#pragma once

#include "quorvel.h"

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel {

// Which result text a text query fills.
enum class TextTarget { DateTime, Data };

class CSQLiteDB {
public:
    CSQLiteDB() = default;
    CSQLiteDB(const CSQLiteDB&) = delete;
    CSQLiteDB& operator=(const CSQLiteDB&) = delete;

    // Releases the object's own texts only.  The connection belongs to the
    // call that opened it (its CallConnection guard closes it, or a runner
    // after a failure); the unload sequence closes one left open before it
    // destroys the object, and leaves the object alone while a call runs.
    virtual ~CSQLiteDB() = default;

    // ---- Connection handling ------------------------------------------
    // Open <openFolder><separator><name>; an existing file only, or created
    // when missing.  Wait while the database is busy or locked.  Return the
    // connection with foreign keys switched on, or null.
    sqlite3* OpenDatabase(std::string name);
    sqlite3* OpenDatabaseForCreate(std::string name);

    // Close CONNECTION (retrying until SQLite accepts), free errorMessage
    // (keeping its text as the call's failure reason), and clear openFolder,
    // openPath and dbHandle.  SQLite itself is never shut down: the host may
    // be using it.  False only for a null connection, which changes nothing.
    bool CloseDatabase(sqlite3* connection);

    // ---- Statement runners ----------------------------------------------
    // Each runs on an open connection.  When the SQL fails for a reason
    // other than a busy or locked database, the runner closes the connection
    // itself and returns its failure value.
    bool RunScript(const char* sql, sqlite3* connection);
    bool RunSingleStep(const char* sql, sqlite3* connection);
    std::int64_t QueryLastValue(const char* sql, sqlite3* connection);
    void QueryLastText(const char* sql, sqlite3* connection, std::string& target);

    // ---- Location ----------------------------------------------------------
    // The default folder: the user's data folder + "Orvane" + "Velto", both
    // sub-folders created; an empty text when the user's folder is unknown.
    std::string ResolveAppDataFolder();

    std::string& TextFor(TextTarget target) { return target == TextTarget::DateTime ? dateTimeText : dataText; }

    // ---- State -----------------------------------------------------------
    sqlite3* dbHandle = nullptr;         // connection of the call in progress
    sqlite3_stmt* statement = nullptr;   // statement of the runner in progress
    std::string dateTimeText;            // result of GetDateTimeOfDB
    std::string dataText;                // result of GetDATAfromDB
    std::string fullPath;                // result of GetDBPath
    std::string fileName;                // database file name
    std::string folderPath;              // folder that holds the file
    std::string openFolder;              // folder of the call in progress
    std::string openPath;                // path handed to sqlite3_open_v2
    std::string appDataFolder;           // default folder, as last resolved
    std::int64_t lastValue = 0;          // result of the value query
    // SQLite's text for the statement that ended a script, from the failure
    // to the close that frees it.  It is never reported (the exports give
    // results only); it is kept so that the reason is there to read in a
    // debugger or a test while the call is still going on.
    char* errorMessage = nullptr;
    // Why the call in progress failed, for QuorvelLastError: empty until
    // something fails; the first reason given is kept.
    std::string failure;
    void NoteFailure(const char* reason)
    {
        if (failure.empty()) {
            failure = reason != nullptr && *reason != '\0' ? reason : "unknown error";
        }
    }

private:
    sqlite3* Open(std::string name, int flags);
    // How one statement of a script ended.
    enum class StatementEnd { Done, Busy, Failed, NothingLeft };

    // sqlite3_prepare_v2 of the first statement of SQL, waiting and trying
    // again while the database is busy or locked.  Returns SQLite's final
    // result.
    int PrepareWhenFree(sqlite3* connection, const char* sql, sqlite3_stmt** prepared, const char** tail);
    // Compiles the first statement of SQL into `statement`; on a failure the
    // connection is closed and the result is false.
    bool CompileFirstStatement(const char* sql, sqlite3* connection);
    // Prepares the first statement of SQL and steps it to its end, dropping
    // its rows.  With waitWhenBusy, a busy prepare waits; a busy step always
    // returns Busy.  A failure leaves SQLite's message in errorMessage.
    StatementEnd RunScriptStatement(sqlite3* connection, const char* sql, const char** tail, bool waitWhenBusy);
    // The databases attached to a connection (schema name and file) at one
    // moment; defined with RunScript.
    struct Attachments;
    // Reads the attached databases of CONNECTION into LIST.  False, with
    // SQLite's message in errorMessage, when they cannot be read.
    bool ListAttachments(sqlite3* connection, Attachments& list);
    // After the rollback of a script's transaction: detaches the databases
    // attached since OPENED was read and attaches again those detached since,
    // waiting while busy.  False when one cannot be put back.
    bool RestoreAttachments(sqlite3* connection, const Attachments& opened);
    // Runs SQL (from sqlite3_mprintf, freed here; null when memory ran out)
    // to its end, waiting and trying again while busy.  True when it ran.
    bool RunWhenFree(sqlite3* connection, char* sql);
    template <typename ColumnAction, typename FailureAction>
    bool StepToEnd(ColumnAction onColumn, FailureAction onFailure);
    void PauseBeforeRetry();
};

// The process-wide object; null before the load sequence and after unload.
extern CSQLiteDB* theDatabase;

// The pause between two attempts on a busy or locked database.
inline constexpr int kBusyPauseMilliseconds = 500;

// The most failed steps of one read-only query, busy and locked steps not
// counted; the header publishes the figure.
inline constexpr int kMaxFailedSteps = QUORVEL_MAX_FAILED_STEPS;

// Empties TEXT and gives its memory back (clear() keeps the capacity).
inline void ReleaseText(std::string& text) noexcept
{
    std::string().swap(text);
}

// Converts a column text the way atoi() reads it, into 64 bits, saturating
// at the limits of int64_t.  A null text gives 0.
std::int64_t ConvertLeadingInteger(const char* text);

// The module's application object: its construction is the load sequence,
// its destruction the unload sequence.
class CTrevaskApp {
public:
    CTrevaskApp();
    ~CTrevaskApp();
    CTrevaskApp(const CTrevaskApp&) = delete;
    CTrevaskApp& operator=(const CTrevaskApp&) = delete;
};

}  // namespace quorvel
