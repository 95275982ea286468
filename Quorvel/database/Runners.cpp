// The four ways of running caller SQL on an open connection.
#include "database/DatabaseCall.h"
#include "database/SQLiteDB.h"
#include "platform/Platform.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace quorvel {

namespace {

constexpr char kFailedStepLine[] = "Failed.\n";

// The "Failed." line of a failed step, unless QUORVEL_FAILED_LINE is 0 in
// the process's environment, read at each line (as QUORVEL_LOG is at each
// failure), so a value set while the host runs counts.  Neither a line that
// cannot be written nor a setting that cannot be read changes a result.
void WriteFailedStepLine() noexcept
{
    try {
        const std::optional<std::string> setting = EnvironmentSetting("QUORVEL_FAILED_LINE");
        if (setting && *setting == "0") {
            return;
        }
    } catch (...) {  // GCOVR_EXCL_LINE: only memory running out while the setting is copied gets here
    }
    (void)std::fputs(kFailedStepLine, stderr);
}

bool IsStepSuccess(int result)
{
    return result == SQLITE_ROW || result == SQLITE_DONE;
}

const char* AsText(const unsigned char* text)
{
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// True for a failed step that the same query may pass when it is run again:
// memory, the disk or a temporary file that was short for a moment, a WAL
// index read while another connection changed it, a schema changed by
// another connection.  Every other failure (an error in the SQL's own
// evaluation, a constraint, a type mismatch, a value too big) comes back on
// every pass, so the query ends at once.
bool AnotherPassCanMend(int result)
{
    switch (result & 0xff) {
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_SCHEMA:
        return true;
    default:
        return false;
    }
}

// True when TEXT holds no statement, only what SQLite's tokenizer passes
// over between statements: white space, semicolons and comments.  Read
// without SQLite, so that nothing after a script's last statement can fail
// (no allocation, no interruption).  A comment left open counts as more:
// the compile then decides.
bool NoStatementIn(const char* text)
{
    for (const char* c = text; *c != '\0';) {
        if (*c == ' ' || (*c >= '\t' && *c <= '\r') || *c == ';') {
            ++c;
        } else if (c[0] == '-' && c[1] == '-') {
            while (*c != '\0' && *c != '\n') {
                ++c;
            }
        } else if (c[0] == '/' && c[1] == '*') {
            const char* end = std::strstr(c + 2, "*/");
            if (end == nullptr) {
                return false;
            }
            c = end + 2;
        } else {
            return false;
        }
    }
    return true;
}

// Why a statement cannot run: its parameter INDEX has no value.
std::string NoValueFor(sqlite3_stmt* statement, int index)
{
    const char* name = sqlite3_bind_parameter_name(statement, index);
    return "no value for parameter " + std::to_string(index) + " (" + (name != nullptr ? name : "?") + ")";
}

}  // namespace

std::int64_t ConvertLeadingInteger(const char* text)
{
    // atoi's white space, in the C locale.
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    // Accumulate towards the sign's own limit so that INT64_MIN fits.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const int digit = *text - '0';
        if (negative) {
            if (value < (kMin + digit) / 10) {
                return kMin;
            }
            value = value * 10 - digit;
        } else {
            if (value > (kMax - digit) / 10) {
                return kMax;
            }
            value = value * 10 + digit;
        }
    }
    return value;
}

int CDatabaseCall::PrepareWhenFree(const char* sql, Statement& target, const char** tail)
{
    return RetryWhileBusy([&] { return sqlite3_prepare_v2(dbHandle.get(), sql, -1, target.Receive(), tail); });
}

bool CDatabaseCall::CompileFirstStatement(const char* sql)
{
    // Only the first statement runs; the rest of the text is not looked at.
    if (keepOpen) {
        // The statement an earlier call compiled from the same text, reset
        // and without values: SQLite compiles it again by itself when the
        // schema has changed since.
        if (sqlite3_stmt* cached = statements.Take(sql, statementSql)) {
            statement.Adopt(cached);
            return BindValues();
        }
        statementSql = sql;
    }
    const char* unusedTail = nullptr;
    if (PrepareWhenFree(sql, statement, &unusedTail) != SQLITE_OK) {
        NoteFailure(sqlite3_errmsg(dbHandle.get()));
        return false;
    }
    return BindValues();
}

bool CDatabaseCall::BindValues()
{
    // As Python's sqlite3 module: one value for each parameter, by position,
    // and none for a parameter the statement does not have.  A parameter
    // with no value fails the call (SQLite would run it as NULL).  A text
    // with no statement has no parameters.
    const int parameters = statement ? sqlite3_bind_parameter_count(statement.get()) : 0;
    for (const BoundValue& value : values) {
        if (value.index > parameters) {
            NoteFailure(("a value for parameter " + std::to_string(value.index) + ", but the statement has " +
                         std::to_string(parameters) + (parameters == 1 ? " parameter" : " parameters"))
                            .c_str());
            return false;
        }
    }
    // The indices are distinct (a bind replaces the value of its index),
    // each from 1 to `parameters`: every parameter has its value exactly
    // when there are as many values as parameters.
    if (values.size() != static_cast<std::size_t>(parameters)) {
        std::vector<bool> given(static_cast<std::size_t>(parameters) + 1, false);
        for (const BoundValue& value : values) {
            given[static_cast<std::size_t>(value.index)] = true;
        }
        int missing = 1;
        while (given[static_cast<std::size_t>(missing)]) {
            ++missing;
        }
        NoteFailure(NoValueFor(statement.get(), missing).c_str());
        return false;
    }
    for (const BoundValue& value : values) {
        sqlite3_stmt* const target = statement.get();
        int result = SQLITE_OK;
        switch (value.kind) {  // GCOVR_EXCL_BR_LINE: every Kind has its case; the last way out is none
        case BoundValue::Kind::Text:
            result = sqlite3_bind_text64(target, value.index, value.text.data(), value.text.size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
            break;
        case BoundValue::Kind::Integer:
            result = sqlite3_bind_int64(target, value.index, value.integer);
            break;
        case BoundValue::Kind::Real:
            result = sqlite3_bind_double(target, value.index, value.real);
            break;
        case BoundValue::Kind::Null:
            result = sqlite3_bind_null(target, value.index);
            break;
        case BoundValue::Kind::Blob:
            // An empty blob has no bytes to point at: a null pointer would
            // bind NULL, so it is bound as a blob of no bytes.
            result = value.text.empty()
                         ? sqlite3_bind_zeroblob(target, value.index, 0)
                         : sqlite3_bind_blob64(target, value.index, value.text.data(), value.text.size(), SQLITE_TRANSIENT);
            break;
        }
        if (result != SQLITE_OK) {
            NoteFailure(sqlite3_errmsg(dbHandle.get()));
            return false;
        }
    }
    return true;
}

bool CDatabaseCall::RunSingleStep(const char* sql)
{
    if (!CompileFirstStatement(sql)) {
        return false;
    }
    if (!statement) {
        return true;  // only white space or comments
    }
    const auto step = [&] { return sqlite3_step(statement.get()); };
    int result = RetryWhileBusy(step);
    if (result == SQLITE_ROW && sqlite3_stmt_readonly(statement.get()) == 0) {
        // A change with RETURNING: its first step made the change and gave
        // the first row, but the change is committed only when the statement
        // ends, and that commit can still fail (a deferred foreign key, a
        // full disk) or find the database busy.  The steps that follow give
        // the rows it kept and then commit, waiting while busy, so that true
        // means the change is in the file.  A query is still stepped once.
        do {
            result = RetryWhileBusy(step);
        } while (result == SQLITE_ROW);
    }
    // The finalize leaves the statement's error on the connection; a reset
    // does the same, and keeps the statement for keep-open mode's cache.
    const int finalized = keepOpen ? sqlite3_reset(statement.get()) : statement.Finalize();
    if (!IsStepSuccess(result) || finalized != SQLITE_OK) {  // GCOVR_EXCL_BR_LINE: after a step that succeeded, SQLite's finalize reports no error
        // A constraint or runtime error: the change was not made.
        NoteFailure(sqlite3_errmsg(dbHandle.get()));
        return false;
    }
    if (sqlite3_get_autocommit(dbHandle.get()) == 0) {
        // BEGIN or SAVEPOINT: the close would roll the transaction back, so
        // the statement has done nothing the host could keep.
        NoteFailure(kTransactionLeftOpen);
        sqlite3_exec(dbHandle.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}

// Steps `statement` to its end, handing every column of every row to
// onColumn.  Each failed step writes the diagnostic line and calls onFailure.
// A busy or locked step waits and tries again, for as long as the wait
// limit (QuorvelSetBusyTimeout) allows.  Any other
// failure of a statement that writes ends the query at once: SQLite would
// start the statement over and apply its change again.  So does a failure
// that another pass cannot mend (AnotherPassCanMend).  A read-only
// statement that failed for a passing reason is stepped again, up to
// kMaxFailedSteps failures counted over the whole query, rows in between or
// not: it starts again from its first row, so a row that fails every time
// would otherwise bring the same rows and the same failure back without end.
// Returns true when the statement reached its end, false when it gave up.
template <typename ColumnAction, typename FailureAction>
bool CDatabaseCall::StepToEnd(ColumnAction onColumn, FailureAction onFailure)
{
    sqlite3_stmt* const current = statement.get();
    const bool readOnly = sqlite3_stmt_readonly(current) != 0;
    int failedSteps = 0;
    for (;;) {
        NoteAttempt();
        const int result = sqlite3_step(current);
        if (result == SQLITE_ROW) {
            const int columns = sqlite3_column_count(current);
            for (int column = 0; column < columns; ++column) {
                onColumn(AsText(sqlite3_column_text(current, column)));
            }
            continue;
        }
        if (result == SQLITE_DONE) {
            return true;
        }
        WriteFailedStepLine();
        onFailure();
        if (result == SQLITE_INTERRUPT) {
            NoteFailure(kInterrupted);
            return false;
        }
        if (StopIfInterrupted()) {
            return false;
        }
        if (IsBusyOrLocked(result)) {
            if (!WaitBeforeRetry()) {
                return false;
            }
        } else if (!readOnly || !AnotherPassCanMend(result) || ++failedSteps >= kMaxFailedSteps) {
            NoteFailure(sqlite3_errmsg(dbHandle.get()));
            return false;
        }
    }
}

std::int64_t CDatabaseCall::QueryLastValue(const char* sql)
{
    std::int64_t lastValue = 0;
    if (!CompileFirstStatement(sql) || !statement) {
        return lastValue;
    }
    // Every failed step sets the value to 0, the one a query gives up on too.
    StepToEnd([&lastValue](const char* text) { lastValue = ConvertLeadingInteger(text); },
              [&lastValue] { lastValue = 0; });
    return lastValue;
}

void CDatabaseCall::QueryLastText(const char* sql, std::string& target)
{
    ReleaseText(target);
    if (!CompileFirstStatement(sql) || !statement) {
        return;
    }
    // A failed step starts the query again from its first row: a row of the
    // pass that failed is no answer, so the text goes with the failure, as
    // the value query's does.
    // A query that gives up does so right after a failed step, whose
    // onFailure has emptied the text: it has no answer, not part of one.
    StepToEnd([&target](const char* text) { target.assign(text); }, [&target] { ReleaseText(target); });
}

CDatabaseCall::StatementEnd CDatabaseCall::RunScriptStatement(const char* sql, const char** tail, bool waitWhenBusy)
{
    Statement current;
    int result = waitWhenBusy ? PrepareWhenFree(sql, current, tail)
                              : sqlite3_prepare_v2(dbHandle.get(), sql, -1, current.Receive(), tail);
    if (result == SQLITE_OK && !current) {
        return StatementEnd::NothingLeft;
    }
    if (result == SQLITE_OK && sqlite3_bind_parameter_count(current.get()) > 0) {
        // A script takes no values: a parameter would run as NULL.
        NoteFailure(NoValueFor(current.get(), 1).c_str());
        return StatementEnd::Failed;
    }
    if (result == SQLITE_OK) {
        while ((result = sqlite3_step(current.get())) == SQLITE_ROW) {
            // Result rows of a script are dropped.
        }
    }
    if (result == SQLITE_DONE) {
        return StatementEnd::Done;
    }
    if (IsBusyOrLocked(result)) {
        return StatementEnd::Busy;
    }
    NoteFailure(sqlite3_errmsg(dbHandle.get()));
    return StatementEnd::Failed;
}

struct CDatabaseCall::Attachments {
    struct Database {
        std::string name;
        std::string file;  // as SQLite reports it: a full path, empty for :memory: and temporary ones
        bool canAttachAgain;
        bool Same(const Database& other) const { return name == other.name && file == other.file; }
    };
    std::vector<Database> databases;  // in SQLite's order, main and temp left out
};

namespace {

// The VFS of database SCHEMA; null when SQLite cannot tell (it leaves VFS
// as it was when the file control fails).
sqlite3_vfs* VfsOf(sqlite3* connection, const char* schema)
{
    sqlite3_vfs* vfs = nullptr;
    sqlite3_file_control(connection, schema, SQLITE_FCNTL_VFS_POINTER, &vfs);
    return vfs;
}

// A database can be put back by "ATTACH file AS name" only when that gives
// the same database again: a file (an in-memory or temporary database lives
// only as long as it is attached), through the connection's own VFS, opened
// without URI parameters that an ATTACH of the bare path would lose
// (read-only, shared cache, immutable, no locking, another VFS).
bool CanAttachAgain(sqlite3* connection, const char* schema, sqlite3_vfs* mainVfs)
{
    const char* file = sqlite3_db_filename(connection, schema);
    if (file == nullptr || *file == '\0') {  // GCOVR_EXCL_BR_LINE: SQLite names no file for these as null or empty by version; Debian's gives empty
        return false;
    }
    const sqlite3_vfs* vfs = VfsOf(connection, schema);
    if (vfs == nullptr || vfs != mainVfs) {  // GCOVR_EXCL_BR_LINE: SQLite gives a VFS for every database in the list; null is the failure it never has
        return false;
    }
    for (const char* key : {"mode", "cache", "immutable", "nolock", "vfs"}) {
        if (sqlite3_uri_parameter(file, key) != nullptr) {
            return false;
        }
    }
    return true;
}

// Frees a text of sqlite3_mprintf when the scope ends.
struct SqliteText {
    char* text;
    ~SqliteText() { sqlite3_free(text); }
};

}  // namespace

bool CDatabaseCall::RunWhenFree(char* sql)
{
    const SqliteText owned{sql};
    if (sql == nullptr) {  // sqlite3_mprintf found no memory for the text
        NoteFailure(sqlite3_errstr(SQLITE_NOMEM));
        return false;
    }
    StatementEnd end;
    const char* tail = nullptr;
    while ((end = RunScriptStatement(sql, &tail, true)) == StatementEnd::Busy) {
        if (!WaitBeforeRetry()) {
            return false;
        }
    }
    return end == StatementEnd::Done;
}

bool CDatabaseCall::ListAttachments(Attachments& list)
{
    list.databases.clear();
    sqlite3* const connection = dbHandle.get();
    Statement rows;
    if (PrepareWhenFree("PRAGMA database_list;", rows, nullptr) != SQLITE_OK || !rows) {  // GCOVR_EXCL_BR_LINE: a PRAGMA that compiles is never an empty statement
        NoteFailure(sqlite3_errmsg(connection));
        return false;
    }
    sqlite3_vfs* mainVfs = VfsOf(connection, "main");
    int result;
    while ((result = sqlite3_step(rows.get())) == SQLITE_ROW) {
        if (sqlite3_column_int(rows.get(), 0) < 2) {
            continue;  // main and temp are never attached or detached
        }
        const unsigned char* name = sqlite3_column_text(rows.get(), 1);
        // GCOVR_EXCL_START: the name is a text already, which SQLite hands over without an allocation that could fail
        if (name == nullptr) {
            result = SQLITE_NOMEM;
            break;
        }
        // GCOVR_EXCL_STOP
        const char* schema = AsText(name);
        list.databases.push_back({schema, AsText(sqlite3_column_text(rows.get(), 2)),
                                  CanAttachAgain(connection, schema, mainVfs)});
    }
    // GCOVR_EXCL_START: the pragma's rows come from the connection's own list, with no file read and no allocation to fail
    if (result != SQLITE_DONE) {
        NoteFailure(sqlite3_errstr(result));
        return false;
    }
    // GCOVR_EXCL_STOP
    return true;
}

bool CDatabaseCall::RestoreAttachments(const Attachments& opened)
{
    Attachments now;
    if (!ListAttachments(now)) {
        return false;
    }
    const auto isIn = [](const Attachments::Database& database, const Attachments& list) {
        for (const Attachments::Database& listed : list.databases) {
            if (database.Same(listed)) {
                return true;
            }
        }
        return false;
    };
    // The ones attached since go first, so that a name the transaction
    // reused is free again.
    for (const Attachments::Database& database : now.databases) {
        if (!isIn(database, opened) && !RunWhenFree(sqlite3_mprintf("DETACH \"%w\";", database.name.c_str()))) {
            return false;
        }
    }
    for (const Attachments::Database& database : opened.databases) {
        if (isIn(database, now)) {
            continue;
        }
        if (!database.canAttachAgain) {
            NoteFailure(("cannot put back attached database " + database.name + " after the rollback").c_str());
            return false;
        }
        if (!RunWhenFree(sqlite3_mprintf("ATTACH %Q AS \"%w\";", database.file.c_str(), database.name.c_str()))) {
            return false;
        }
    }
    return true;
}

bool CDatabaseCall::RunScript(const char* sql)
{
    sqlite3* const connection = dbHandle.get();
    // Statements run one by one so that a busy database can be waited for
    // without running a completed statement twice whose work was kept.
    // `transactionStart` is the statement that opened a transaction still
    // open: a busy statement inside it rolls it back and resumes there,
    // which also gives up the locks the other connection may be waiting
    // for; the transaction's statements then run again, their work undone.
    // ROLLBACK does not undo ATTACH and DETACH, so the databases attached
    // when the transaction opened (`opened`) are put back first.  Outside a
    // transaction the statement simply waits and tries again.  A failure
    // ends the script; the close at the end of the call rolls back a
    // transaction it left open.
    const char* next = sql;
    const char* transactionStart = nullptr;
    Attachments opened;
    for (;;) {
        if (StopIfInterrupted()) {
            return false;
        }
        const bool wasAutocommit = sqlite3_get_autocommit(connection) != 0;
        const char* tail = nullptr;
        NoteAttempt();
        switch (RunScriptStatement(next, &tail, wasAutocommit)) {  // GCOVR_EXCL_BR_LINE: every StatementEnd has its case
        case StatementEnd::Done: {
            const bool isAutocommit = sqlite3_get_autocommit(connection) != 0;
            if (wasAutocommit && !isAutocommit) {
                transactionStart = next;
                if (!ListAttachments(opened)) {
                    return false;
                }
            } else if (isAutocommit) {
                transactionStart = nullptr;
            }
            next = tail;
            if (isAutocommit && NoStatementIn(next)) {
                // The last statement ran and left nothing to roll back: the
                // script is in the file, whatever happens from here on (an
                // interruption, memory running out).
                return true;
            }
            break;
        }
        case StatementEnd::Busy:
            if (transactionStart != nullptr) {
                if (sqlite3_get_autocommit(connection) == 0) {  // GCOVR_EXCL_BR_LINE: SQLite may roll back itself on a busy error, but no test can make it
                    if (sqlite3_exec(connection, "ROLLBACK;", nullptr, nullptr, nullptr) != SQLITE_OK) {
                        // Out of memory: the transaction cannot be run again
                        // on this connection, whose close rolls it back.
                        NoteFailure(sqlite3_errmsg(connection));
                        return false;
                    }
                }
                if (!RestoreAttachments(opened)) {
                    // Run again without a database it had, the
                    // transaction would not do what it did the first time.
                    NoteFailure("the attached databases could not be put back to resume the script");
                    return false;
                }
                next = transactionStart;
                transactionStart = nullptr;
            }
            // A script that stops here, interrupted or out of time, is not
            // resumed: a transaction it had opened is rolled back.
            if (!WaitBeforeRetry()) {
                return false;
            }
            break;
        case StatementEnd::NothingLeft:
            if (sqlite3_get_autocommit(connection) != 0) {
                return true;
            }
            // A transaction the script opened and never ended would be
            // rolled back by the close: its work is not kept, so the script
            // has not succeeded.  The library does not commit on the host's
            // behalf.
            NoteFailure(kTransactionLeftOpen);
            sqlite3_exec(connection, "ROLLBACK;", nullptr, nullptr, nullptr);
            return false;
        case StatementEnd::Failed:
            return false;
        }
    }
}

}  // namespace quorvel
