// The value and text queries: which value they take, how a column text
// becomes an integer, and the diagnostic line for failed steps.
#include "support/LibraryTest.h"

#include <sqlite3.h>

#include <cstddef>
#include <limits>
#include <string>

namespace quorvel::test {
namespace {

class QueryTest : public LibraryTest {
protected:
    void SetUp() override { MakeThreeRowTable(); }
};

TEST_F(QueryTest, ResultIsTheLastColumnOfTheLastRow)
{
    const char* sql = "SELECT 1, 2 UNION ALL SELECT 3, 4;";
    EXPECT_EQ(CountRowsinDB(sql), 4);
    EXPECT_STREQ(GetDATAfromDB(sql), "4");
    EXPECT_STREQ(GetDateTimeOfDB("SELECT 'a', 'b' UNION ALL SELECT 'c', 'last';"), "last");
}

TEST_F(QueryTest, ColumnTextIsReadTheWayAtoiReadsIt)
{
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* column;  // an SQL expression
        std::int64_t expected;
    };
    const Case cases[] = {
        {"'42'", 42},
        {"'12abc'", 12},
        {"'abc'", 0},
        {"'   -7'", -7},
        {"char(9, 10, 11, 12, 13) || '+8'", 8},
        {"'3.9'", 3},
        {"'- 5'", 0},
        {"''", 0},
        {"NULL", 0},
        {"3000000000", 3000000000LL},
        {"-3000000000", -3000000000LL},
        // Saturation at the limits of 64 bits, one past each limit included.
        {"'9223372036854775807'", kMax},
        {"'9223372036854775806'", kMax - 1},
        {"'9223372036854775808'", kMax},
        {"'9223372036854775809'", kMax},
        {"'99999999999999999999'", kMax},
        {"'-9223372036854775807'", kMin + 1},
        {"'-9223372036854775808'", kMin},
        {"'-9223372036854775809'", kMin},
        {"'-99999999999999999999'", kMin},
        {"CAST(x'3132003334' AS TEXT)", 12},  // a NUL byte ends the text
        // An integer is its own value, the limits included; a real, a blob
        // and a text are read from their text.
        {"9223372036854775807", kMax},
        {"-9223372036854775807 - 1", kMin},
        {"0", 0},
        {"3.9", 3},
        {"-0.5", 0},
        {"1e20", 1},  // its text is 1.0e+20
        {"x'3432'", 42},
        {"x''", 0},
    };
    for (const Case& c : cases) {
        const std::string sql = std::string("SELECT ") + c.column + ";";
        EXPECT_EQ(CountRowsinDB(sql.c_str()), c.expected) << c.column;
    }
}

// Only the last column of the last row is the answer: columns before it,
// of any type, and the rows before it change nothing, whatever type the
// last column has in each row.
TEST_F(QueryTest, TheLastColumnAloneDecidesWhateverTheRowsHold)
{
    ASSERT_TRUE(CreateTableinDB("CREATE TABLE mixed(n INTEGER PRIMARY KEY, a, b, c);"
                                "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 10000) "
                                "INSERT INTO mixed SELECT i, x'00ff', i * 0.5, "
                                "CASE i % 4 WHEN 0 THEN i WHEN 1 THEN i || 'x' WHEN 2 THEN i + 0.25 ELSE NULL END "
                                "FROM k;"));
    struct Case {
        const char* last;  // the WHERE clause that picks the last row
        std::int64_t value;
        const char* text;
    };
    const Case cases[] = {
        {"n <= 10000", 10000, "10000"},  // an integer
        {"n <= 9997", 9997, "9997x"},    // a text
        {"n <= 9998", 9998, "9998.25"},  // a real
        {"n <= 9999", 0, ""},            // NULL
    };
    for (const Case& c : cases) {
        const std::string sql = std::string("SELECT a, b, c FROM mixed WHERE ") + c.last + " ORDER BY n;";
        EXPECT_EQ(CountRowsinDB(sql.c_str()), c.value) << c.last;
        EXPECT_STREQ(GetDATAfromDB(sql.c_str()), c.text) << c.last;
    }
}

// A thread's text keeps its memory from call to call: a text after a longer
// or a shorter one, or after a failure, is whole and only itself, and stays
// valid while the other text function is called.
TEST_F(QueryTest, TextsOfAnySizeFollowEachOtherWhole)
{
    const std::size_t large = std::size_t{3} << 20;  // past the memory a thread's text keeps whatever its length
    const std::string largeQuery = "SELECT hex(zeroblob(" + std::to_string(large / 2) + "));";
    const std::string zeros(large, '0');
    EXPECT_EQ(GetDATAfromDB(largeQuery.c_str()), zeros);
    EXPECT_EQ(GetDATAfromDB(largeQuery.c_str()), zeros);
    const char* small = GetDATAfromDB("SELECT 'ab';");
    EXPECT_STREQ(small, "ab");
    EXPECT_STREQ(GetDateTimeOfDB(largeQuery.c_str()), zeros.c_str());
    EXPECT_STREQ(small, "ab");
    EXPECT_STREQ(GetDATAfromDB("SELECT 'abc' UNION ALL SELECT 'a';"), "a");
    EXPECT_STREQ(GetDateTimeOfDB("SELECT nosuch;"), "");
    EXPECT_EQ(GetDATAfromDB(largeQuery.c_str()), zeros);
    EXPECT_STREQ(GetDATAfromDB("SELECT nosuch;"), "");
    EXPECT_STREQ(GetDATAfromDB("SELECT 'cd';"), "cd");
}

TEST_F(QueryTest, TextEndsAtItsFirstNulAndNullIsEmpty)
{
    EXPECT_STREQ(GetDATAfromDB("SELECT CAST(x'3132003334' AS TEXT);"), "12");
    EXPECT_STREQ(GetDATAfromDB("SELECT 'x' UNION ALL SELECT NULL;"), "");
    EXPECT_STREQ(GetDATAfromDB("SELECT '\xc3\xa9t\xc3\xa9';"), "\xc3\xa9t\xc3\xa9");
}

// ---- Failed steps ------------------------------------------------------------

// flaky(n, v): fails the first n times it is evaluated, then returns v.
// It fails with flakyCode: by default a disk I/O error, a failure that
// another pass of the query may not meet.  Registered on every new
// connection of this process while a test runs, and dropped at its end.
int flakyCalls = 0;
int flakyCode = SQLITE_IOERR;

void Flaky(sqlite3_context* context, int, sqlite3_value** arguments)
{
    if (flakyCalls++ < sqlite3_value_int(arguments[0])) {
        sqlite3_result_error(context, "flaky failure", -1);
        sqlite3_result_error_code(context, flakyCode);
    } else {
        sqlite3_result_value(context, arguments[1]);
    }
}

int RegisterFlaky(sqlite3* db, char**, const sqlite3_api_routines*)
{
    return sqlite3_create_function(db, "flaky", 2, SQLITE_UTF8, nullptr, Flaky, nullptr, nullptr);
}

class FailedStepTest : public QueryTest {
protected:
    void SetUp() override
    {
        QueryTest::SetUp();
        flakyCalls = 0;
        flakyCode = SQLITE_IOERR;
    }
    void TearDown() override { sqlite3_reset_auto_extension(); }

    template <typename Call>
    std::string WithFlaky(Call call)
    {
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(RegisterFlaky));
        CloseKeptConnections();  // the next call opens a connection that has it
        return CaptureStandardError(call);
    }
};

// gate(v): lets every row through in the first pass of a query except its
// second, where it fails; in every later pass it lets nothing through.
int gateCalls = 0;

void Gate(sqlite3_context* context, int, sqlite3_value**)
{
    ++gateCalls;
    if (gateCalls == 2) {
        sqlite3_result_error_code(context, SQLITE_IOERR);
    } else {
        sqlite3_result_int(context, gateCalls == 1 ? 1 : 0);
    }
}

int RegisterGate(sqlite3* db, char**, const sqlite3_api_routines*)
{
    return sqlite3_create_function(db, "gate", 1, SQLITE_UTF8, nullptr, Gate, nullptr, nullptr);
}

// The pass that completes after a failed step yields no row: the answer is
// that pass's, none, never a row seen before the failure.
TEST_F(FailedStepTest, ARowOfAPassThatFailedIsNoAnswer)
{
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(RegisterGate));
    CloseKeptConnections();  // the next call opens a connection that has it
    const char* sql = "SELECT v FROM (SELECT 'A' AS v UNION ALL SELECT 'B') WHERE gate(v);";
    for (auto call : {GetDATAfromDB, GetDateTimeOfDB}) {
        gateCalls = 0;
        const char* text = nullptr;
        const std::string errors = CaptureStandardError([&] { text = call(sql); });
        EXPECT_STREQ(text, "");
        EXPECT_EQ(errors, "Failed.\n");
    }
    gateCalls = 0;
    std::int64_t value = -1;
    CaptureStandardError([&] { value = CountRowsinDB("SELECT 7 FROM (SELECT 1 AS v UNION ALL SELECT 2) WHERE gate(v);"); });
    EXPECT_EQ(value, 0);
}

TEST_F(FailedStepTest, EveryFailedStepWritesOneLineAndTheRowsThatFollowCount)
{
    std::int64_t value = -1;
    const std::string errors = WithFlaky([&] { value = CountRowsinDB("SELECT flaky(3, 77);"); });
    EXPECT_EQ(value, 77);
    EXPECT_EQ(errors, "Failed.\nFailed.\nFailed.\n");

    flakyCalls = 0;
    const char* text = nullptr;
    const std::string textErrors = WithFlaky([&] { text = GetDATAfromDB("SELECT flaky(2, 'late');"); });
    EXPECT_STREQ(text, "late");
    EXPECT_EQ(textErrors, "Failed.\nFailed.\n");
}

TEST_F(FailedStepTest, AQueryThatKeepsFailingGivesUpAfterTheLimit)
{
    std::int64_t value = -1;
    const std::string errors = WithFlaky([&] { value = CountRowsinDB("SELECT flaky(1000, 5);"); });
    EXPECT_EQ(value, 0);
    EXPECT_EQ(CountOccurrences(errors, "Failed.\n"), QUORVEL_MAX_FAILED_STEPS);
    EXPECT_EQ(platform.pauses, 0) << "failed steps are stepped again at once";

    flakyCalls = 0;
    const char* text = nullptr;
    WithFlaky([&] { text = GetDateTimeOfDB("SELECT flaky(1000, 'never');"); });
    EXPECT_STREQ(text, "");

    // The connection was closed and the next call works.
    EXPECT_FALSE(ProcessHoldsFile(temp / "app.db"));
    EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 3);
}

// A row that fails every time: each failed step starts the query again from
// its first row, and the rows in between do not clear the count.
TEST_F(FailedStepTest, AQueryThatFailsPartWayEveryTimeEnds)
{
    const char* failsAtThree = "SELECT CASE WHEN x = 3 THEN flaky(1000000, x) ELSE x END FROM t;";
    std::int64_t value = -1;
    const std::string errors = WithFlaky([&] { value = CountRowsinDB(failsAtThree); });
    EXPECT_EQ(value, 0);
    EXPECT_EQ(CountOccurrences(errors, "Failed.\n"), QUORVEL_MAX_FAILED_STEPS);

    const char* text = nullptr;
    WithFlaky([&] { text = GetDATAfromDB(failsAtThree); });
    EXPECT_STREQ(text, "") << "a query that gives up has no answer, not the last row it read";
    WithFlaky([&] { text = GetDateTimeOfDB(failsAtThree); });
    EXPECT_STREQ(text, "");
    EXPECT_FALSE(ProcessHoldsFile(temp / "app.db"));
}

// A failure that every pass meets (an error in the SQL's own evaluation, a
// value too big, a constraint) ends the query at its first failed step:
// one pass, one line, the failure value and SQLite's reason.
TEST_F(FailedStepTest, AFailureNoPassCanMendEndsTheQueryAtOnce)
{
    struct Case {
        const char* sql;
        int flakyCode;  // for the rows that use flaky()
        const char* reason;
    };
    const Case cases[] = {
        {"SELECT x, json('bad') FROM t;", SQLITE_IOERR, "malformed JSON"},
        {"SELECT abs(-9223372036854775808);", SQLITE_IOERR, "integer overflow"},
        {"SELECT flaky(1, 'late');", SQLITE_ERROR, "flaky failure"},
        {"SELECT flaky(1, 'late');", SQLITE_TOOBIG, "flaky failure"},
        {"SELECT flaky(1, 'late');", SQLITE_CONSTRAINT, "flaky failure"},
        {"SELECT flaky(1, 'late');", SQLITE_MISMATCH, "flaky failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sql) + " with code " + std::to_string(c.flakyCode));
        for (int query = 0; query < 3; ++query) {
            flakyCalls = 0;
            flakyCode = c.flakyCode;
            std::string answer = "unset";
            const std::string errors = WithFlaky([&] {
                if (query == 0) {
                    answer = std::to_string(CountRowsinDB(c.sql));
                } else {
                    answer = query == 1 ? GetDATAfromDB(c.sql) : GetDateTimeOfDB(c.sql);
                }
            });
            EXPECT_EQ(answer, query == 0 ? "0" : "");
            EXPECT_EQ(errors, "Failed.\n");
            EXPECT_NE(std::string(QuorvelLastError()).find(c.reason), std::string::npos) << QuorvelLastError();
        }
    }
    EXPECT_EQ(platform.pauses, 0);
}

// A statement that writes starts over when it is stepped again after a
// failure, and would apply its change again each time.  It gets one step
// that fails: one diagnostic line, the failure value, the change made once
// (what OR FAIL and RAISE(FAIL) keep of it), and the next call works.
TEST_F(FailedStepTest, AStatementThatWritesIsNotSteppedAgainAfterItFails)
{
    ASSERT_TRUE(CreateTableinDB(
        "CREATE TABLE d(x CHECK (x < 3));"
        "CREATE TABLE log(x);"
        "CREATE TRIGGER refuse BEFORE INSERT ON log WHEN new.x = 9 BEGIN SELECT RAISE(FAIL, 'no'); END;"));
    const std::string path = temp / "app.db";
    struct Case {
        const char* sql;
        const char* table;
        const char* rowsAfter;
    };
    const Case cases[] = {
        {"INSERT OR FAIL INTO d VALUES (1), (2), (5) RETURNING x;", "d", "1,2"},
        {"UPDATE OR FAIL t SET x = CASE WHEN x = 3 THEN NULL ELSE x * 10 END RETURNING x;", "t", "10,20,3"},
        {"INSERT INTO log VALUES (1), (9), (2) RETURNING x;", "log", "1"},
    };
    for (const Case& c : cases) {
        const std::string table = std::string("SELECT group_concat(x) FROM ") + c.table + ";";
        const std::string before = PeekText(path, table);
        std::int64_t value = -1;
        const char* text = nullptr;
        std::string errors = CaptureStandardError([&] { value = CountRowsinDB(c.sql); });
        const std::string afterCount = PeekText(path, table);
        EXPECT_EQ(value, 0) << c.sql;
        EXPECT_EQ(errors, "Failed.\n") << c.sql;
        EXPECT_EQ(afterCount, c.rowsAfter) << c.sql;

        ASSERT_TRUE(Execute(path, std::string("DELETE FROM ") + c.table + ";"));
        if (!before.empty()) {
            ASSERT_TRUE(Execute(path, std::string("INSERT INTO ") + c.table + " VALUES (1), (2), (3);"));
        }
        errors = CaptureStandardError([&] { text = GetDATAfromDB(c.sql); });
        EXPECT_STREQ(text, "") << c.sql;
        EXPECT_EQ(errors, "Failed.\n") << c.sql;
        EXPECT_EQ(PeekText(path, table), c.rowsAfter) << c.sql;
        EXPECT_FALSE(ProcessHoldsFile(path)) << c.sql;
        EXPECT_EQ(platform.pauses, 0);
    }
    EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM d;"), 2) << "the next call works";
}

TEST_F(FailedStepTest, SuccessfulAndCompileFailingQueriesWriteNothing)
{
    const std::string errors = CaptureStandardError([] {
        CountRowsinDB("SELECT count(*) FROM t;");
        CountRowsinDB("SELECT x FROM t WHERE 0;");
        GetDATAfromDB("SELECT nothing FROM nowhere;");
        GetDATAfromDB("");
    });
    EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace quorvel::test
