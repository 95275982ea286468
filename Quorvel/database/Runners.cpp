// The four ways of running caller SQL on an open connection.
#include "database/SQLiteDB.h"
#include "database/BusyAndFinalize.h"

#include <cstdio>
#include <limits>
#include <sqlite3.h>

namespace quorvel {

namespace {

constexpr char kFailedStepLine[] = "Failed.\n";

bool IsStepSuccess(int result)
{
    return result == SQLITE_ROW || result == SQLITE_DONE;
}

const char* AsText(const unsigned char* text)
{
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

std::int64_t ConvertLeadingInteger(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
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

int CSQLiteDB::PrepareWhenFree(sqlite3* connection, const char* sql, sqlite3_stmt** prepared, const char** tail)
{
    for (;;) {
        const int result = sqlite3_prepare_v2(connection, sql, -1, prepared, tail);
        if (!IsBusyOrLocked(result)) {
            return result;
        }
        PauseBeforeRetry();
    }
}

bool CSQLiteDB::CompileFirstStatement(const char* sql, sqlite3* connection)
{
    if (sql == nullptr) {
        // A missing text is a text that does not compile.
        CloseDatabase(connection);
        return false;
    }
    // Only the first statement runs; the rest of the text is not looked at.
    const char* unusedTail = nullptr;
    if (PrepareWhenFree(connection, sql, &statement, &unusedTail) != SQLITE_OK) {
        CloseDatabase(connection);
        return false;
    }
    return true;
}

bool CSQLiteDB::RunSingleStep(const char* sql, sqlite3* connection)
{
    if (connection == nullptr) {
        return false;
    }
    if (!CompileFirstStatement(sql, connection)) {
        return false;
    }
    if (statement == nullptr) {
        return true;  // only white space or comments
    }
    int result;
    {
        FinalizeOnExit finalize(statement);
        while (IsBusyOrLocked(result = sqlite3_step(statement))) {
            PauseBeforeRetry();
        }
    }
    if (!IsStepSuccess(result)) {
        // A constraint or runtime error: the change was not made.
        CloseDatabase(connection);
        return false;
    }
    return true;
}

// Steps `statement` to its end, handing every column of every row to
// onColumn.  Each failed step writes the diagnostic line and calls onFailure.
// A busy or locked step waits and tries again without limit.  Any other
// failure of a statement that writes ends the query at once: SQLite would
// start the statement over and apply its change again.  A read-only
// statement is stepped again, up to kMaxFailedSteps failures counted over
// the whole query, rows in between or not: it too starts again from its
// first row, so a row that fails every time would otherwise bring the same
// rows and the same failure back without end.
// Returns true when the statement reached its end, false when it gave up.
template <typename ColumnAction, typename FailureAction>
bool CSQLiteDB::StepToEnd(ColumnAction onColumn, FailureAction onFailure)
{
    FinalizeOnExit finalize(statement);
    const bool readOnly = sqlite3_stmt_readonly(statement) != 0;
    int failedSteps = 0;
    for (;;) {
        const int result = sqlite3_step(statement);
        if (result == SQLITE_ROW) {
            const int columns = sqlite3_column_count(statement);
            for (int column = 0; column < columns; ++column) {
                onColumn(AsText(sqlite3_column_text(statement, column)));
            }
            continue;
        }
        if (result == SQLITE_DONE) {
            return true;
        }
        std::fputs(kFailedStepLine, stderr);
        onFailure();
        if (IsBusyOrLocked(result)) {
            PauseBeforeRetry();
        } else if (!readOnly || ++failedSteps >= kMaxFailedSteps) {
            return false;
        }
    }
}

std::int64_t CSQLiteDB::QueryLastValue(const char* sql, sqlite3* connection)
{
    lastValue = 0;
    if (connection == nullptr) {
        return lastValue;
    }
    if (!CompileFirstStatement(sql, connection) || statement == nullptr) {
        return lastValue;
    }
    // Every failed step sets the value to 0, the one a query gives up on too.
    StepToEnd([this](const char* text) { lastValue = ConvertLeadingInteger(text); }, [this] { lastValue = 0; });
    return lastValue;
}

void CSQLiteDB::QueryLastText(const char* sql, sqlite3* connection, std::string& target)
{
    if (connection == nullptr) {
        return;
    }
    target.clear();
    if (!CompileFirstStatement(sql, connection) || statement == nullptr) {
        return;
    }
    const bool finished = StepToEnd([&target](const char* text) { target.assign(text); }, [] {});
    if (!finished) {
        target.clear();  // a query that gave up has no answer, only part of one
    }
}

CSQLiteDB::StatementEnd CSQLiteDB::RunScriptStatement(sqlite3* connection, const char* sql, const char** tail,
                                                      bool waitWhenBusy)
{
    sqlite3_stmt* current = nullptr;
    int result = waitWhenBusy ? PrepareWhenFree(connection, sql, &current, tail)
                              : sqlite3_prepare_v2(connection, sql, -1, &current, tail);
    if (result == SQLITE_OK && current == nullptr) {
        return StatementEnd::NothingLeft;
    }
    if (result == SQLITE_OK) {
        FinalizeOnExit finalize(current);
        while ((result = sqlite3_step(current)) == SQLITE_ROW) {
            // Result rows of a script are dropped.
        }
    }
    if (result == SQLITE_DONE) {
        return StatementEnd::Done;
    }
    if (IsBusyOrLocked(result)) {
        return StatementEnd::Busy;
    }
    errorMessage = sqlite3_mprintf("%s", sqlite3_errmsg(connection));
    return StatementEnd::Failed;
}

bool CSQLiteDB::RunScript(const char* sql, sqlite3* connection)
{
    if (connection == nullptr) {
        return false;
    }
    if (sql == nullptr) {
        CloseDatabase(connection);
        return false;
    }

    // Statements run one by one so that a busy database can be waited for
    // without running a completed statement twice.  `transactionStart` is
    // the statement that opened a transaction still open: a busy statement
    // inside it rolls it back and resumes there, which also gives up the
    // locks the other connection may be waiting for.  Outside a transaction
    // the statement simply waits and tries again.
    const char* next = sql;
    const char* transactionStart = nullptr;
    for (;;) {
        const bool wasAutocommit = sqlite3_get_autocommit(connection) != 0;
        const char* tail = nullptr;
        switch (RunScriptStatement(connection, next, &tail, wasAutocommit)) {
        case StatementEnd::Done: {
            const bool isAutocommit = sqlite3_get_autocommit(connection) != 0;
            if (wasAutocommit && !isAutocommit) {
                transactionStart = next;
            } else if (isAutocommit) {
                transactionStart = nullptr;
            }
            next = tail;
            break;
        }
        case StatementEnd::Busy:
            if (transactionStart != nullptr) {
                if (sqlite3_get_autocommit(connection) == 0) {
                    sqlite3_exec(connection, "ROLLBACK;", nullptr, nullptr, nullptr);
                }
                next = transactionStart;
                transactionStart = nullptr;
            }
            PauseBeforeRetry();
            break;
        case StatementEnd::NothingLeft:
            if (sqlite3_get_autocommit(connection) != 0) {
                return true;
            }
            // A transaction the script opened and never ended would be
            // rolled back by the close: its work is not kept, so the script
            // has not succeeded.  The library does not commit on the host's
            // behalf.
            sqlite3_exec(connection, "ROLLBACK;", nullptr, nullptr, nullptr);
            CloseDatabase(connection);
            return false;
        case StatementEnd::Failed:
            // The script ends here.  The close frees the error text and
            // rolls back a transaction the script left open.
            CloseDatabase(connection);
            return false;
        }
    }
}

}  // namespace quorvel
