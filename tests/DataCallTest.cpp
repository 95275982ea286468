// The five data calls: what each returns in each outcome, which statements
// of the text run, and what is left on disk.
#include "support/LibraryTest.h"

#include <sqlite3.h>

#include <fstream>
#include <functional>

namespace quorvel::test {
namespace {

using DataCallTest = LibraryTest;

enum class FileSetup { MissingFile, NotADatabase, ThreeRows };

struct OutcomeCase {
    const char* what;
    FileSetup setup;
    const char* sql;
    bool create;
    bool update;
    std::int64_t count;
    const char* text;
    bool fileAfterUpdate;  // does the file exist after UpdateValueinDB?
};

void PrintTo(const OutcomeCase& c, std::ostream* out)
{
    *out << c.what;
}

// Each function runs on its own fresh copy of the setup.
const OutcomeCase kOutcomes[] = {
    {"missing file", FileSetup::MissingFile, "CREATE TABLE u(y);", true, false, 0, "", false},
    {"file that is not a database", FileSetup::NotADatabase, "SELECT count(*) FROM t;", false, false, 0, "", true},
    {"query that runs", FileSetup::ThreeRows, "SELECT count(*) FROM t;", true, true, 3, "3", true},
    {"syntax error", FileSetup::ThreeRows, "SELEC count(*) FROM t;", false, false, 0, "", true},
    {"missing table", FileSetup::ThreeRows, "SELECT x FROM nowhere;", false, false, 0, "", true},
    {"empty text", FileSetup::ThreeRows, "", true, true, 0, "", true},
    {"only a comment", FileSetup::ThreeRows, "  -- nothing here\n", true, true, 0, "", true},
    {"query with no row", FileSetup::ThreeRows, "SELECT x FROM t WHERE x > 10;", true, true, 0, "", true},
};

class OutcomeTest : public LibraryTest, public testing::WithParamInterface<OutcomeCase> {
protected:
    std::string Prepare(FileSetup setup)
    {
        const std::string path = temp / "app.db";
        std::remove(path.c_str());
        if (setup == FileSetup::NotADatabase) {
            WriteFile(path, std::string(4096, 'x'));
        } else if (setup == FileSetup::ThreeRows) {
            EXPECT_TRUE(Execute(path, "CREATE TABLE t(x INTEGER NOT NULL); INSERT INTO t VALUES (1), (2), (3);"));
        }
        return path;
    }
};

TEST_P(OutcomeTest, EachFunctionGivesItsValue)
{
    const OutcomeCase& c = GetParam();
    const std::string path = temp / "app.db";

    Prepare(c.setup);
    UseFile();
    EXPECT_EQ(CreateTableinDB(c.sql), c.create) << "CreateTableinDB";

    Prepare(c.setup);
    EXPECT_EQ(UpdateValueinDB(c.sql), c.update) << "UpdateValueinDB";
    EXPECT_EQ(Exists(path), c.fileAfterUpdate) << "UpdateValueinDB never creates the file";

    Prepare(c.setup);
    EXPECT_EQ(CountRowsinDB(c.sql), c.count) << "CountRowsinDB";

    Prepare(c.setup);
    EXPECT_STREQ(GetDateTimeOfDB(c.sql), c.text) << "GetDateTimeOfDB";

    Prepare(c.setup);
    EXPECT_STREQ(GetDATAfromDB(c.sql), c.text) << "GetDATAfromDB";

    EXPECT_FALSE(ProcessHoldsFile(path)) << "every call closes its connection";
}

INSTANTIATE_TEST_SUITE_P(Outcomes, OutcomeTest, testing::ValuesIn(kOutcomes), NameFromWhat());

TEST_F(DataCallTest, NullSqlIsATextThatDoesNotCompileAndOpensNothing)
{
    UseFile();
    EXPECT_FALSE(CreateTableinDB(nullptr));
    EXPECT_FALSE(Exists(temp / "app.db")) << "no file is opened, so none is created";

    MakeThreeRowTable();
    ASSERT_STREQ(GetDATAfromDB("SELECT 'before';"), "before");
    EXPECT_FALSE(UpdateValueinDB(nullptr));
    EXPECT_EQ(CountRowsinDB(nullptr), 0);
    EXPECT_STREQ(GetDATAfromDB(nullptr), "");
    EXPECT_STREQ(GetDateTimeOfDB(nullptr), "");
}

TEST_F(DataCallTest, NoLocationSetFailsLikeAFailedOpen)
{
    EXPECT_FALSE(CreateTableinDB("CREATE TABLE t(x);"));
    EXPECT_FALSE(UpdateValueinDB("CREATE TABLE t(x);"));
    EXPECT_EQ(CountRowsinDB("SELECT 1;"), 0);
    EXPECT_STREQ(GetDATAfromDB("SELECT 'x';"), "");

    // A folder but no name: the path ends with the separator.
    ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
    EXPECT_FALSE(CreateTableinDB("CREATE TABLE t(x);"));
    EXPECT_EQ(ListFolder(temp.path()), std::vector<std::string>{});
}

TEST_F(DataCallTest, CreateRunsEveryStatementAndCreatesTheFile)
{
    const std::string path = UseFile();
    ASSERT_TRUE(CreateTableinDB("CREATE TABLE a(x); CREATE TABLE b(y); INSERT INTO a VALUES (1);"));
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM sqlite_master WHERE name IN ('a', 'b');"), 2);
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM a;"), 1);

    // The same table again fails; the next call opens afresh and works.
    EXPECT_FALSE(CreateTableinDB("CREATE TABLE a(x);"));
    EXPECT_FALSE(ProcessHoldsFile(path));
    EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM a;"), 1);
}

TEST_F(DataCallTest, ScriptStopsAtTheFirstFailingStatementAndKeepsEarlierWork)
{
    const std::string path = MakeThreeRowTable();
    EXPECT_FALSE(CreateTableinDB("INSERT INTO t VALUES (4);"
                                 "INSERT INTO t VALUES (NULL);"
                                 "INSERT INTO t VALUES (5);"));
    EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), "1,2,3,4");
    EXPECT_NE(std::string(QuorvelLastError()).find("NOT NULL"), std::string::npos) << QuorvelLastError();
}

TEST_F(DataCallTest, FailureInsideAScriptTransactionKeepsNothingOfIt)
{
    const std::string path = MakeThreeRowTable();
    EXPECT_FALSE(CreateTableinDB("BEGIN; INSERT INTO t VALUES (4); INSERT INTO t VALUES (NULL); COMMIT;"));
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM t;"), 3);
}

// The four one-statement functions, each giving its result as text.
struct OneStatementFunction {
    const char* name;
    std::function<std::string(const char*)> call;
};

const OneStatementFunction kOneStatementFunctions[] = {
    {"UpdateValueinDB", [](const char* sql) { return std::to_string(UpdateValueinDB(sql)); }},
    {"CountRowsinDB", [](const char* sql) { return std::to_string(CountRowsinDB(sql)); }},
    {"GetDateTimeOfDB", [](const char* sql) { return std::string(GetDateTimeOfDB(sql)); }},
    {"GetDATAfromDB", [](const char* sql) { return std::string(GetDATAfromDB(sql)); }},
};

// A second statement after the first is refused, by every function that
// runs one, before anything runs: no statement of the text changes the
// file, the second is never dropped while the call says it succeeded.
TEST_F(DataCallTest, ATextWithASecondStatementIsRefusedAndNothingRuns)
{
    struct Case {
        const char* what;
        const char* sql;
        int secondAt;
    };
    const Case cases[] = {
        {"two inserts", "INSERT INTO t VALUES (7); INSERT INTO t VALUES (8);", 26},
        {"a change, then text that is no SQL", "UPDATE t SET x = x + 10; this is not SQL", 25},
        {"a query, then a delete", "SELECT count(*) FROM t; DELETE FROM t;", 24},
        {"a second statement after semicolons and comments", "SELECT 1;; -- one\n /* two */ DELETE FROM t", 29},
        {"a second statement with no semicolon after it", "SELECT 1;DELETE FROM t", 9},
        {"a second statement after a trigger's own semicolons",
         "CREATE TRIGGER g AFTER INSERT ON t BEGIN DELETE FROM t; END; DELETE FROM t;", 61},
        {"a lone slash", "SELECT 1; /", 10},
        {"the start of a comment that ends the text", "SELECT 1; /*", 10},
    };
    const std::string path = MakeThreeRowTable();
    for (const OneStatementFunction& function : kOneStatementFunctions) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(function.name) + ", " + c.what);
            std::string result;
            const std::string errors = CaptureStandardError([&] { result = function.call(c.sql); });
            EXPECT_TRUE(result == "0" || result.empty()) << result;
            EXPECT_EQ(std::string(QuorvelLastError()),
                      std::string(function.name) + ": the text holds more than one statement (the second at byte " +
                          std::to_string(c.secondAt) + "): CreateTableinDB runs scripts");
            EXPECT_EQ(errors, "") << "nothing was stepped";
        }
    }
    EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), "1,2,3");
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger';"), 0);
}

// After its one statement a text may hold what SQLite passes over between
// statements: white space, semicolons, comments (a block comment left open
// runs to the end of the text, as SQLite reads it).
TEST_F(DataCallTest, WhiteSpaceSemicolonsAndCommentsMayFollowTheStatement)
{
    const char* tails[] = {
        "", " \t\n\v\f\r;;", "-- a comment with no end of line", "-- a comment\n  /* another */ ;",
        "/* a comment left open",
    };
    const std::string path = MakeThreeRowTable();
    for (const char* tail : tails) {
        SCOPED_TRACE(std::string("tail: ") + tail);
        EXPECT_TRUE(UpdateValueinDB((std::string("UPDATE t SET x = x + 10;") + tail).c_str())) << QuorvelLastError();
        EXPECT_EQ(CountRowsinDB((std::string("SELECT sum(x) FROM t;") + tail).c_str()), PeekValue(path, "SELECT sum(x) FROM t;"));
        EXPECT_STREQ(GetDateTimeOfDB((std::string("SELECT 'one'") + tail).c_str()), "one");
        EXPECT_STREQ(GetDATAfromDB((std::string("SELECT min(x) FROM t") + tail).c_str()),
                     PeekText(path, "SELECT min(x) FROM t;").c_str());
        EXPECT_STREQ(QuorvelLastError(), "");
    }
    EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), "51,52,53");
    // A query is stepped once: its first row is fetched and dropped.
    EXPECT_TRUE(UpdateValueinDB("SELECT x FROM t;"));
}

// Every connection of the library gets a lowered SQL length limit: an
// extension of the host's, which SQLite runs at each open.
constexpr int kLoweredSqlLength = 1000;

int LowerTheSqlLengthLimit(sqlite3* db, char**, const sqlite3_api_routines*)
{
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kLoweredSqlLength);
    return SQLITE_OK;
}

// For its scope, every connection opened gets the lowered limit; the
// connections kept before and during it are closed at both ends.
class LoweredSqlLengthLimit {
public:
    LoweredSqlLengthLimit()
    {
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(LowerTheSqlLengthLimit));
        CloseKeptConnections();
    }
    ~LoweredSqlLengthLimit()
    {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(LowerTheSqlLengthLimit));
        CloseKeptConnections();
    }
    LoweredSqlLengthLimit(const LoweredSqlLengthLimit&) = delete;
    LoweredSqlLengthLimit& operator=(const LoweredSqlLengthLimit&) = delete;
};

// SQL longer than the connection's limit is refused before it is compiled,
// by every function, with SQLite's reason; SQL of the limit's length runs.
TEST_F(DataCallTest, SqlOverTheLengthLimitIsRefusedBeforeItIsCompiled)
{
    const std::string path = MakeThreeRowTable();
    const LoweredSqlLengthLimit limit;
    // White space to make the text LENGTH bytes long.
    const auto padded = [](std::string sql, std::size_t length) { return sql + std::string(length - sql.size(), ' '); };
    struct Case {
        const char* function;
        std::function<std::string(const char*)> call;
        const char* sql;
    };
    const Case cases[] = {
        {"CreateTableinDB", [](const char* sql) { return std::to_string(CreateTableinDB(sql)); },
         "INSERT INTO t VALUES (4); INSERT INTO t VALUES (5);"},
        {"UpdateValueinDB", [](const char* sql) { return std::to_string(UpdateValueinDB(sql)); },
         "INSERT INTO t VALUES (4);"},
        {"CountRowsinDB", [](const char* sql) { return std::to_string(CountRowsinDB(sql)); }, "SELECT count(*) FROM t"},
        {"GetDateTimeOfDB", [](const char* sql) { return std::string(GetDateTimeOfDB(sql)); }, "SELECT max(x) FROM t"},
        {"GetDATAfromDB", [](const char* sql) { return std::string(GetDATAfromDB(sql)); }, "SELECT min(x) FROM t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        const std::string rowsBefore = PeekText(path, "SELECT group_concat(x) FROM t;");
        const std::string tooLong = padded(c.sql, kLoweredSqlLength + 1);
        const std::string result = c.call(tooLong.c_str());
        EXPECT_TRUE(result == "0" || result.empty()) << result;
        EXPECT_EQ(std::string(QuorvelLastError()), std::string(c.function) + ": string or blob too big");
        EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), rowsBefore) << "nothing ran";

        const std::string atTheLimit = padded(c.sql, kLoweredSqlLength);
        EXPECT_FALSE(c.call(atTheLimit.c_str()).empty());
        EXPECT_STREQ(QuorvelLastError(), "");
    }
    EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), "1,2,3,4,5,4");
}

// A change that SQLite refuses is reported as false, and nothing changes.
TEST_F(DataCallTest, UpdateReportsARefusedChange)
{
    const std::string path = UseFile();
    ASSERT_TRUE(CreateTableinDB("CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                                "CREATE TABLE child(parent_id INTEGER NOT NULL REFERENCES parent(id));"
                                "CREATE TABLE once(v UNIQUE);"
                                "CREATE TABLE lazy(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
                                "INSERT INTO parent VALUES (1); INSERT INTO once VALUES (1);"));
    struct Case {
        const char* sql;
        bool expected;
    };
    const Case cases[] = {
        {"INSERT INTO child VALUES (2);", false},              // foreign key enforced on every open
        {"INSERT INTO child VALUES (NULL);", false},           // NOT NULL
        {"INSERT INTO once VALUES (1);", false},               // UNIQUE
        {"SELECT abs(-9223372036854775808);", false},          // runtime error in the step
        {"INSERT INTO child VALUES (1);", true},
        // A deferred key is checked at the commit, which a statement with
        // RETURNING makes only as it ends, after its first row.
        {"INSERT INTO lazy VALUES (99) RETURNING p;", false},
        {"INSERT INTO lazy VALUES (99);", false},
        {"INSERT INTO lazy VALUES (1) RETURNING p;", true},
        {"INSERT INTO once VALUES (1) RETURNING v;", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UpdateValueinDB(c.sql), c.expected) << c.sql;
        EXPECT_FALSE(ProcessHoldsFile(path)) << c.sql;
    }
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM child;"), 1);
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM once;"), 1);
    EXPECT_EQ(PeekText(path, "SELECT group_concat(p) FROM lazy;"), "1");
}

// A failed open has no answer: never the text of an earlier query.  The
// emptied text is the function's own: the other function's calls leave it
// as it is.
TEST_F(DataCallTest, TextOfAFailedOpenIsItsOwnTextEmptied)
{
    const std::string path = MakeThreeRowTable();
    ASSERT_STREQ(GetDateTimeOfDB("SELECT '2026-12-22 10:00:00';"), "2026-12-22 10:00:00");
    ASSERT_STREQ(GetDATAfromDB("SELECT 'data';"), "data");

    ASSERT_EQ(std::remove(path.c_str()), 0);
    const char* dateTime = GetDateTimeOfDB("SELECT 'other';");
    const char* data = GetDATAfromDB("SELECT 'other';");
    EXPECT_STREQ(dateTime, "");
    EXPECT_STREQ(data, "");
    EXPECT_FALSE(Exists(path));

    MakeThreeRowTable();
    const char* newData = GetDATAfromDB("SELECT 'new data';");
    EXPECT_STREQ(newData, "new data");
    EXPECT_STREQ(dateTime, "") << "the other function's call changed this text";
    EXPECT_STREQ(GetDateTimeOfDB("SELECT 'again';"), "again");
    EXPECT_STREQ(newData, "new data");
    EXPECT_STREQ(GetDateTimeOfDB("SELECT nonsense FROM nowhere;"), "");
}

// A text stops being valid at the next call of its function, and its memory
// goes with it, however that call ends: a large answer is not held on to.
TEST_F(DataCallTest, TheMemoryOfALargeTextIsGivenBackByTheNextCall)
{
    if (!HeapInUse()) {
        GTEST_SKIP() << "this allocator does not report the memory in use";
    }
    const std::string path = MakeThreeRowTable();
    constexpr size_t kLarge = 8u << 20;
    const std::string largeQuery = "SELECT hex(zeroblob(" + std::to_string(kLarge / 2) + "));";
    const std::vector<std::pair<std::string, std::string>> nextCalls = {
        {"a small answer", "SELECT 'small';"},
        {"no row", "SELECT 1 WHERE 0;"},
        {"a query that does not compile", "SELECT nonsense FROM nowhere;"},
        {"a failed open", ""},
    };
    for (const auto& [what, nextQuery] : nextCalls) {
        SCOPED_TRACE(what);
        for (auto call : {GetDateTimeOfDB, GetDATAfromDB}) {
            const std::size_t before = HeapInUse().value_or(0);
            ASSERT_EQ(std::string(call(largeQuery.c_str())).size(), kLarge);
            // (Less the small texts the call gave back, its last error among them.)
            EXPECT_GE(HeapInUse().value_or(0), before + kLarge - 4096) << "the large text is held until the next call";
            if (nextQuery.empty()) {
                ASSERT_TRUE(SetCustomPath((temp / "missing").c_str()));
                call("SELECT 'small';");
                UseFile();
            } else {
                call(nextQuery.c_str());
            }
            EXPECT_LT(HeapInUse().value_or(0), before + kLarge / 8) << "the large text's memory was kept";
        }
    }
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM t;"), 3);
}

// Every statement ran, but a transaction the script opened is still open:
// the close would roll it back, so nothing of it is kept and the result says
// so.  Transactions the script ends itself are kept as usual.
TEST_F(DataCallTest, ScriptThatLeavesItsTransactionOpenKeepsNothingAndReportsFalse)
{
    struct Case {
        const char* script;
        bool expected;
        const char* rowsAfter;
    };
    const Case cases[] = {
        {"BEGIN; CREATE TABLE orphan(x); INSERT INTO t VALUES (4);", false, "1,2,3"},
        {"SAVEPOINT s; INSERT INTO t VALUES (4);", false, "1,2,3"},
        {"BEGIN; INSERT INTO t VALUES (4); COMMIT; BEGIN; INSERT INTO t VALUES (5);", false, "1,2,3,4"},
        {"BEGIN; INSERT INTO t VALUES (4); COMMIT;", true, "1,2,3,4"},
        {"SAVEPOINT s; INSERT INTO t VALUES (4); RELEASE s;", true, "1,2,3,4"},
    };
    for (const Case& c : cases) {
        const std::string path = MakeThreeRowTable();
        EXPECT_EQ(CreateTableinDB(c.script), c.expected) << c.script;
        EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), c.rowsAfter) << c.script;
        EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM sqlite_master WHERE name = 'orphan';"), 0) << c.script;
        EXPECT_FALSE(ProcessHoldsFile(path)) << c.script;
        EXPECT_TRUE(CreateTableinDB("SELECT 1;")) << "the next call works";
        ASSERT_EQ(std::remove(path.c_str()), 0);
    }
}

// A single statement cannot hold a transaction across calls either: BEGIN
// or SAVEPOINT through UpdateValueinDB is rolled back and refused, with the
// reason a script gets.
TEST_F(DataCallTest, UpdateRefusesAStatementThatLeavesATransactionOpen)
{
    const std::string path = MakeThreeRowTable();
    for (const char* statement : {"BEGIN;", "BEGIN IMMEDIATE;", "SAVEPOINT s;"}) {
        SCOPED_TRACE(statement);
        EXPECT_FALSE(UpdateValueinDB(statement));
        EXPECT_STREQ(QuorvelLastError(), "UpdateValueinDB: the script left its transaction open: rolled back, nothing kept");
        EXPECT_FALSE(ProcessHoldsFile(path));
        EXPECT_TRUE(UpdateValueinDB("INSERT INTO t VALUES (4);")) << "no lock is left behind";
        EXPECT_TRUE(UpdateValueinDB("DELETE FROM t WHERE x = 4;"));
    }
}

// What follows a script's last statement is read as SQLite's tokenizer reads
// it, without SQLite: white space, semicolons and both kinds of comment are
// nothing; anything else is another statement.
TEST_F(DataCallTest, TheTextAfterAScriptsLastStatementIsNothingOrAStatement)
{
    struct Case {
        const char* tail;
        bool expected;
    };
    const Case cases[] = {
        {"", true},
        {" \t\n\v\f\r;;", true},
        {"-- a comment with no end of line", true},
        {"-- a comment\n  /* another */ ;", true},
        {"/* a comment left open", true},  // SQLite reads it as a comment too
        {"/* a */ - 1;", false},
        {"/ 2;", false},
        {"nonsense;", false},
    };
    for (const Case& c : cases) {
        const std::string script = std::string("INSERT INTO t VALUES (4);") + c.tail;
        SCOPED_TRACE(script);
        const std::string path = MakeThreeRowTable();
        EXPECT_EQ(CreateTableinDB(script.c_str()), c.expected) << QuorvelLastError();
        EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM t;"), 4) << "the insert before it kept its work";
        ASSERT_EQ(std::remove(path.c_str()), 0);
    }
}

TEST_F(DataCallTest, EachTextFunctionKeepsItsOwnText)
{
    MakeThreeRowTable();
    const char* dateTime = GetDateTimeOfDB("SELECT 'when';");
    const char* data = GetDATAfromDB("SELECT 'what';");
    EXPECT_STREQ(dateTime, "when");
    EXPECT_STREQ(data, "what");

    EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 3);
    EXPECT_TRUE(UpdateValueinDB("DELETE FROM t;"));
    EXPECT_STREQ(dateTime, "when");
    EXPECT_STREQ(data, "what");
}

// No call removes a file.  A name that fits the file system while its
// journal's name ("-journal" added) does not is refused before the open, so
// that no create makes a file it cannot write.  A script that fails at once
// leaves the empty file its open made, which SQLite reads as an empty
// database; a 0-byte file the host made itself is left alone too.
TEST_F(DataCallTest, AFailedCreateRemovesNoFile)
{
    const std::string folder = temp / "files";
    ASSERT_TRUE(CreateFolderForTest(folder));
    const std::string longName(250, 'n');
    ASSERT_TRUE(SetDBPath(longName.c_str()));
    ASSERT_TRUE(SetCustomPath(folder.c_str()));
    EXPECT_FALSE(CreateTableinDB("CREATE TABLE t(x);"));
    EXPECT_NE(std::string(QuorvelLastError()).find("too long for the journal"), std::string::npos)
        << QuorvelLastError();
    EXPECT_EQ(ListFolder(folder), std::vector<std::string>{}) << "nothing is opened for that name";
    EXPECT_EQ(CountRowsinDB("SELECT 1;"), 0) << "every call refuses it";

    ASSERT_TRUE(SetDBPath("app.db"));
    ASSERT_TRUE(SetCustomPath(folder.c_str()));
    EXPECT_FALSE(CreateTableinDB("CREATE TABLE t(x); nonsense;"));
    EXPECT_EQ(PeekValue(folder + kPathSeparator + "app.db", "SELECT count(*) FROM t;"), 0)
        << "the statement before the failure kept its work";

    for (const char* name : {"new.db", "hostmade.db"}) {
        const std::string file = folder + kPathSeparator + name;
        if (std::string(name) == "hostmade.db") {
            std::ofstream{file};
        }
        ASSERT_TRUE(SetDBPath(name));
        ASSERT_TRUE(SetCustomPath(folder.c_str()));
        EXPECT_FALSE(CreateTableinDB("nonsense;"));
        EXPECT_TRUE(Exists(file)) << name;
        EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM sqlite_master;"), 0);
        EXPECT_STREQ(QuorvelLastError(), "") << "an empty file is an empty database";
    }
}

TEST_F(DataCallTest, FolderCharactersBeyondAsciiReachTheFileUnchanged)
{
    const std::string folder = temp / "d\xc3\xa9j\xc3\xa0 \xd0\x96";
    ASSERT_TRUE(CreateFolderForTest(folder));
    ASSERT_TRUE(SetDBPath("caf\xc3\xa9.db"));
    ASSERT_TRUE(SetCustomPath(folder.c_str()));
    ASSERT_TRUE(CreateTableinDB("CREATE TABLE t(x);"));
    EXPECT_EQ(ListFolder(folder), std::vector<std::string>{"caf\xc3\xa9.db"});
}

TEST_F(DataCallTest, EveryCallClosesItsConnection)
{
    const std::string path = MakeThreeRowTable();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 3);
    }
    // No connection of the library holds the file: another one may take an
    // exclusive lock at once.
    EXPECT_TRUE(Execute(path, "PRAGMA busy_timeout = 0; BEGIN EXCLUSIVE; COMMIT;"));
    EXPECT_FALSE(ProcessHoldsFile(path));
}

#if !defined(_WIN32)
// SQLite's own limit, as the header gives it: 512 bytes for the absolute
// path, which must leave room for "-journal".
TEST_F(DataCallTest, LongestUsablePathIs504Bytes)
{
    // Two folders deep, so that no single name is longer than 255 bytes.
    const std::string folder = temp / std::string(200, 'f') + "/" + std::string(100, 'g');
    ASSERT_TRUE(CreateFolderForTest(temp / std::string(200, 'f')));
    ASSERT_TRUE(CreateFolderForTest(folder));
    ASSERT_LT(504 - folder.size() - 1, 255u);
    for (const size_t length : {size_t{504}, size_t{505}}) {
        const std::string name(length - folder.size() - 1, 'n');
        ASSERT_TRUE(SetDBPath(name.c_str()));
        ASSERT_TRUE(SetCustomPath(folder.c_str()));
        ASSERT_EQ(std::string(GetDBPath()).size(), length);
        const bool fits = length <= 504;
        EXPECT_EQ(CreateTableinDB("CREATE TABLE t(x); INSERT INTO t VALUES (1);"), fits) << length;
        EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), fits ? 1 : 0) << length;
        EXPECT_EQ(Exists(folder + "/" + name), fits) << length;
    }
}
#endif

}  // namespace
}  // namespace quorvel::test
