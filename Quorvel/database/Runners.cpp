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

// Where the next statement of TEXT begins: past what SQLite's tokenizer
// passes over between statements (white space, semicolons and comments);
// at the terminating NUL when no statement follows.  Read without SQLite, so
// that nothing after a script's last statement can fail (no allocation, no
// interruption).  As SQLite reads it, a block comment left open runs to the
// end of the text, except a "/*" that ends it, which is no comment.
const char* NextStatementIn(const char* text)
{
    const char* c = text;
    while (*c != '\0') {
        if (*c == ' ' || (*c >= '\t' && *c <= '\r') || *c == ';') {
            ++c;
        } else if (c[0] == '-' && c[1] == '-') {
            while (*c != '\0' && *c != '\n') {
                ++c;
            }
        } else if (c[0] == '/' && c[1] == '*' && c[2] != '\0') {
            const char* end = std::strstr(c + 2, "*/");
            if (end == nullptr) {
                return c + std::strlen(c);
            }
            c = end + 2;
        } else {
            return c;
        }
    }
    return c;
}

bool NoStatementIn(const char* text)
{
    return *NextStatementIn(text) == '\0';
}

// Why STATEMENT cannot run: parameters for which HASVALUE(index) is false.
// The reason names the parameter as the SQL writes it: the first without a
// value that has a name (?3, :name), else the first without a value.  A
// position with no name is a nameless ?; only a ?NNN can skip positions
// (SELECT ?3 numbers its parameters 1 to 3), so in a statement with names
// it may also be one the SQL leaves out, and the reason says how many
// positions the statement numbers.
template <typename HasValue>
std::string NoValueReason(sqlite3_stmt* statement, HasValue hasValue)
{
    const int parameters = sqlite3_bind_parameter_count(statement);
    int missing = 0;
    bool named = false;
    for (int index = 1; index <= parameters; ++index) {
        if (hasValue(index)) {
            continue;
        }
        if (const char* name = sqlite3_bind_parameter_name(statement, index)) {
            return "no value for parameter " + std::to_string(index) + " (" + name + ")";
        }
        if (missing == 0) {
            missing = index;
        }
    }
    for (int index = 1; index <= parameters && !named; ++index) {
        named = sqlite3_bind_parameter_name(statement, index) != nullptr;
    }
    const std::string reason = "no value for parameter " + std::to_string(missing);
    if (!named) {
        return reason + " (?)";
    }
    return reason + " (? or a position the SQL leaves out: the statement numbers its parameters 1 to " +
           std::to_string(parameters) + ")";
}

// The reason of a text whose first statement is followed by another, which
// begins at byte OFFSET.
std::string SecondStatementReason(std::ptrdiff_t offset)
{
    return "the text holds more than one statement (the second at byte " + std::to_string(offset) +
           "): CreateTableinDB runs scripts";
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

int CDatabaseCall::PrepareWhenFree(const char* sql, int bytes, Statement& target, const char** tail)
{
    return RetryWhileBusy([&] { return sqlite3_prepare_v2(parts.dbHandle.get(), sql, bytes, target.Receive(), tail); });
}

void CDatabaseCall::NoteSqliteFailure(int result)
{
    // An interrupted statement can leave another message on the connection
    // (an ATTACH interrupted while it reads the attached file says it cannot
    // open it): the result code tells.
    if ((result & 0xff) == SQLITE_INTERRUPT) {
        NoteFailure(kInterrupted);
    } else {
        NoteFailure(sqlite3_errmsg(parts.dbHandle.get()));
    }
}

std::optional<int> CDatabaseCall::BytesWithinTheLimit(const char* sql)
{
    // Checked before SQLite sees the text: a text far over the limit would
    // otherwise be read through by the tokenizer first (for minutes, past
    // 4 GiB, where its counts overflow).  The limit is at most 2^30 bytes,
    // so the length SQLite is handed, the terminating NUL included (which
    // spares SQLite a copy of the text), fits an int.
    const std::size_t length = std::strlen(sql);
    const int limit = sqlite3_limit(parts.dbHandle.get(), SQLITE_LIMIT_SQL_LENGTH, -1);
    if (limit < 0 || length > static_cast<std::size_t>(limit) ||  // GCOVR_EXCL_BR_LINE: a connection's limit is never negative
        length >= static_cast<std::size_t>(std::numeric_limits<int>::max())) {  // GCOVR_EXCL_BR_LINE: SQLite's limit is at most 2^30
        NoteFailure(sqlite3_errstr(SQLITE_TOOBIG));
        return std::nullopt;
    }
    return static_cast<int>(length) + 1;
}

bool CDatabaseCall::CompileFirstStatement(const char* sql)
{
    if (keepOpen) {
        // The statement an earlier call compiled from the same text, reset
        // and without values: SQLite compiles it again by itself when the
        // schema has changed since.  Only a text that held one statement
        // was kept.
        statementText = sql;
        if (sqlite3_stmt* cached = parts.statements.Take(sql)) {
            statement.Adopt(cached);
            statementFromCache = true;
            statementTaken = true;
            return BindValues();
        }
    }
    const std::optional<int> bytes = BytesWithinTheLimit(sql);
    if (!bytes) {
        return false;
    }
    const char* tail = nullptr;
    const int result = PrepareWhenFree(sql, *bytes, statement, &tail);
    if (result != SQLITE_OK) {
        NoteSqliteFailure(result);
        return false;
    }
    // One statement only: a second one would otherwise be dropped while the
    // call reports success.  Nothing has run.
    const char* next = NextStatementIn(tail);
    if (*next != '\0') {
        statement.Finalize();
        NoteFailure(SecondStatementReason(next - sql).c_str());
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
        NoteFailure(
            NoValueReason(statement.get(), [&given](int index) { return given[static_cast<std::size_t>(index)]; })
                .c_str());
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
            NoteSqliteFailure(result);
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
    sqlite3* const connection = parts.dbHandle.get();
    // SQLite forgets an interruption that comes before a statement starts
    // (it clears it when no statement of the connection is running): one
    // that came since the last check ends the call here.
    if (StopIfInterrupted()) {
        return false;
    }
    // What this statement changes: SQLite's counts are the connection's,
    // and a kept connection's tell of an earlier call's statements.  (The
    // last rowid is 0 here: a fresh connection's, or set so when a kept one
    // was taken up again.)
    const sqlite3_int64 totalBefore = sqlite3_total_changes64(connection);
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
        NoteSqliteFailure(IsStepSuccess(result) ? finalized : result);  // GCOVR_EXCL_BR_LINE: as above
        return false;
    }
    if (sqlite3_get_autocommit(connection) == 0) {
        // BEGIN or SAVEPOINT: the close would roll the transaction back, so
        // the statement has done nothing the host could keep.
        NoteFailure(kTransactionLeftOpen);
        sqlite3_exec(connection, "ROLLBACK;", nullptr, nullptr, nullptr);
        return false;
    }
    // sqlite3_changes64 is set by an INSERT, UPDATE or DELETE only: any
    // other statement leaves an earlier one's count, and changes no row.
    changedRows = sqlite3_total_changes64(connection) != totalBefore ? sqlite3_changes64(connection) : 0;
    insertedRowid = sqlite3_last_insert_rowid(connection);
    return true;
}

// Steps `statement` to its end, handing the statement and the index of its
// last column to onLastColumn at every row.  Each failed step writes the diagnostic line and calls onFailure.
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
bool CDatabaseCall::StepToEnd(ColumnAction onLastColumn, FailureAction onFailure)
{
    sqlite3_stmt* const current = statement.get();
    const bool readOnly = sqlite3_stmt_readonly(current) != 0;
    int failedSteps = 0;
    // As in RunSingleStep: an interruption since the last check, which
    // SQLite would forget at the first step.
    if (StopIfInterrupted()) {
        return false;
    }
    for (;;) {
        NoteAttempt();
        const int result = sqlite3_step(current);
        if (result == SQLITE_ROW) {
            // Only the last column of the last row can be the answer, and
            // reading one column converts no other: the row's other columns
            // are left unread.  Which row is the last shows only at the next
            // step, so each row's last column is read in turn.
            const int columns = sqlite3_column_count(current);
            if (columns > 0) {
                onLastColumn(current, columns - 1);
            }
            continue;
        }
        if (result == SQLITE_DONE) {
            return true;
        }
        // The step's message, when a compile since has replaced it on the
        // connection.
        std::string stepMessage;
        if (statementFromCache) {
            // A kept statement whose schema another connection changed is
            // compiled again inside its first step; when that compile fails,
            // the call fails as a fresh one would at its compile, with no
            // "Failed." line.  (No row comes before the schema is read.)
            statementFromCache = false;
            if (!IsBusyOrLocked(result) && (result & 0xff) != SQLITE_INTERRUPT) {
                stepMessage = sqlite3_errmsg(parts.dbHandle.get());
                if (FailsToCompileNow()) {
                    onFailure();
                    return false;
                }
            }
        }
        WriteFailedStepLine();
        onFailure();
        if ((result & 0xff) == SQLITE_INTERRUPT) {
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
            NoteFailure(stepMessage.empty() ? sqlite3_errmsg(parts.dbHandle.get()) : stepMessage.c_str());
            return false;
        }
    }
}

bool CDatabaseCall::FailsToCompileNow()
{
    Statement fresh;
    const int result =
        sqlite3_prepare_v2(parts.dbHandle.get(), statementText, static_cast<int>(std::strlen(statementText)) + 1,
                           fresh.Receive(), nullptr);
    if (result == SQLITE_OK || IsBusyOrLocked(result)) {
        return false;
    }
    NoteSqliteFailure(result);
    return true;
}

std::int64_t CDatabaseCall::QueryLastValue(const char* sql)
{
    std::int64_t lastValue = 0;
    if (!CompileFirstStatement(sql) || !statement) {
        return lastValue;
    }
    // Every failed step sets the value to 0, the one a query gives up on too.
    // An integer is taken as it is: its text is its decimal form, which
    // ConvertLeadingInteger reads back to the same value.  Any other value
    // is read as its text, as atoi() would read it.
    StepToEnd(
        [&lastValue](sqlite3_stmt* row, int column) {
            lastValue = sqlite3_column_type(row, column) == SQLITE_INTEGER
                            ? sqlite3_column_int64(row, column)
                            : ConvertLeadingInteger(AsText(sqlite3_column_text(row, column)));
        },
        [&lastValue] { lastValue = 0; });
    return lastValue;
}

void CDatabaseCall::QueryLastText(const char* sql, std::string& target)
{
    // TARGET's memory is reused: a text of a size it has held before needs
    // no allocation (see BoundTextBuffer for what is given back).
    target.clear();
    if (!CompileFirstStatement(sql) || !statement) {
        return;
    }
    // A failed step starts the query again from its first row: a row of the
    // pass that failed is no answer, so the text goes with the failure, as
    // the value query's does.
    // A query that gives up does so right after a failed step, whose
    // onFailure has emptied the text: it has no answer, not part of one.
    StepToEnd([&target](sqlite3_stmt* row, int column) { target.assign(AsText(sqlite3_column_text(row, column))); },
              [&target] { target.clear(); });
}

CDatabaseCall::StatementEnd CDatabaseCall::RunScriptStatement(const char* sql, int bytes, const char** tail,
                                                              bool waitWhenBusy)
{
    Statement current;
    int result = waitWhenBusy ? PrepareWhenFree(sql, bytes, current, tail)
                              : sqlite3_prepare_v2(parts.dbHandle.get(), sql, bytes, current.Receive(), tail);
    if (result == SQLITE_OK && !current) {
        return StatementEnd::NothingLeft;
    }
    if (result == SQLITE_OK && sqlite3_bind_parameter_count(current.get()) > 0) {
        // A script takes no values: a parameter would run as NULL.
        NoteFailure(NoValueReason(current.get(), [](int) { return false; }).c_str());
        return StatementEnd::Failed;
    }
    // As in RunSingleStep: an interruption SQLite would forget at the step.
    if (result == SQLITE_OK && StopIfInterrupted()) {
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
    NoteSqliteFailure(result);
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
    while ((end = RunScriptStatement(sql, -1, &tail, true)) == StatementEnd::Busy) {
        if (!WaitBeforeRetry()) {
            return false;
        }
    }
    return end == StatementEnd::Done;
}

bool CDatabaseCall::ListAttachments(Attachments& list)
{
    list.databases.clear();
    sqlite3* const connection = parts.dbHandle.get();
    Statement rows;
    if (PrepareWhenFree("PRAGMA database_list;", -1, rows, nullptr) != SQLITE_OK || !rows) {  // GCOVR_EXCL_BR_LINE: a PRAGMA that compiles is never an empty statement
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
    sqlite3* const connection = parts.dbHandle.get();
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
    //
    // The rows the script changed are counted statement by statement, as
    // UpdateValueinDB counts its one, and those of a transaction run again
    // are counted once.
    const std::optional<int> bytes = BytesWithinTheLimit(sql);
    if (!bytes) {
        return false;
    }
    const char* const end = sql + (*bytes - 1);
    const char* next = sql;
    const char* transactionStart = nullptr;
    Attachments opened;
    std::int64_t changes = 0;
    std::int64_t changesAtTransactionStart = 0;
    sqlite3_int64 rowidAtTransactionStart = 0;
    sqlite3_set_last_insert_rowid(connection, 0);
    const auto succeed = [&] {
        changedRows = changes;
        insertedRowid = sqlite3_last_insert_rowid(connection);
        return true;
    };
    for (;;) {
        if (StopIfInterrupted()) {
            return false;
        }
        const bool wasAutocommit = sqlite3_get_autocommit(connection) != 0;
        const sqlite3_int64 totalBefore = sqlite3_total_changes64(connection);
        const char* tail = nullptr;
        NoteAttempt();
        switch (RunScriptStatement(next, static_cast<int>(end - next) + 1, &tail, wasAutocommit)) {  // GCOVR_EXCL_BR_LINE: every StatementEnd has its case
        case StatementEnd::Done: {
            if (sqlite3_total_changes64(connection) != totalBefore) {
                changes += sqlite3_changes64(connection);
            }
            const bool isAutocommit = sqlite3_get_autocommit(connection) != 0;
            if (wasAutocommit && !isAutocommit) {
                transactionStart = next;
                changesAtTransactionStart = changes;
                rowidAtTransactionStart = sqlite3_last_insert_rowid(connection);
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
                return succeed();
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
                // Undone by the rollback: counted again as they run again.
                changes = changesAtTransactionStart;
                sqlite3_set_last_insert_rowid(connection, rowidAtTransactionStart);
            }
            // A script that stops here, interrupted or out of time, is not
            // resumed: a transaction it had opened is rolled back.
            if (!WaitBeforeRetry()) {
                return false;
            }
            break;
        case StatementEnd::NothingLeft:
            if (sqlite3_get_autocommit(connection) != 0) {
                return succeed();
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
