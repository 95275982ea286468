// What a change did (QuorvelChanges, QuorvelLastInsertRowid): the rows the
// thread's latest data call changed and the rowid of the row it inserted,
// each thread's own, the same with a kept connection as with a fresh one.
#include "support/LibraryTest.h"

#include <functional>
#include <string>
#include <thread>

namespace quorvel::test {
namespace {

class ChangesTest : public LibraryTest {
protected:
    void SetUp() override
    {
        path = UseFile();
        ASSERT_TRUE(CreateTableinDB("CREATE TABLE t(id INTEGER PRIMARY KEY, x INTEGER NOT NULL);"
                                    "CREATE TABLE log(what TEXT);"
                                    "CREATE TABLE k(name TEXT PRIMARY KEY) WITHOUT ROWID;"
                                    "CREATE TRIGGER logged AFTER INSERT ON t BEGIN INSERT INTO log VALUES ('t'); END;"
                                    "INSERT INTO t(x) VALUES (1), (2), (3);"));
    }

    std::int64_t MaxId() { return PeekValue(path, "SELECT max(id) FROM t;"); }

    std::string path;
};

// Each call in turn on one file, so that a kept connection brings the
// counts of the call before it: the values are this call's alone.
TEST_F(ChangesTest, EachCallTellsWhatItsOwnStatementsChanged)
{
    struct Case {
        const char* what;
        std::function<bool()> call;  // true when it gave its success value
        std::int64_t changes;
        bool inserted;  // the rowid is then the highest id of t
    };
    const Case cases[] = {
        // The trigger's insert into log is not counted, and its rowid is not the call's.
        {"an insert of one row", [] { return UpdateValueinDB("INSERT INTO t(x) VALUES (4);"); }, 1, true},
        {"an update of every row", [] { return UpdateValueinDB("UPDATE t SET x = x + 10;"); }, 4, false},
        {"an update that matches no row", [] { return UpdateValueinDB("UPDATE t SET x = 0 WHERE id = -1;"); }, 0,
         false},
        {"a statement that is no change", [] { return UpdateValueinDB("CREATE TABLE u(y);"); }, 0, false},
        {"a query run as a change", [] { return UpdateValueinDB("SELECT x FROM t;"); }, 0, false},
        {"an insert of two rows with RETURNING",
         [] { return UpdateValueinDB("INSERT INTO t(x) VALUES (5), (6) RETURNING id;"); }, 2, true},
        {"an insert of a row that is ignored", [] { return UpdateValueinDB("INSERT OR IGNORE INTO t(id, x) VALUES (1, 0);"); },
         0, false},
        {"an insert into a table without rowid", [] { return UpdateValueinDB("INSERT INTO k VALUES ('a');"); }, 1,
         false},
        {"a delete", [] { return UpdateValueinDB("DELETE FROM t WHERE x < 10;"); }, 2, false},
        {"a script: its statements added up, the last row it inserted",
         [] {
             return CreateTableinDB("INSERT INTO t(x) VALUES (7); CREATE TABLE v(z); UPDATE t SET x = x + 1;"
                                    "BEGIN; INSERT INTO t(x) VALUES (8); COMMIT; SELECT 1;");
         },
         1 + 5 + 1, true},
        {"a script with no change", [] { return CreateTableinDB("CREATE TABLE w(z); SELECT 1;"); }, 0, false},
        {"a change that fails", [] { return !UpdateValueinDB("INSERT INTO t(x) VALUES (NULL);"); }, 0, false},
        {"a script that fails after an insert",
         [] { return !CreateTableinDB("INSERT INTO t(x) VALUES (9); INSERT INTO nowhere VALUES (1);"); }, 0, false},
        {"a query", [] { return CountRowsinDB("SELECT count(*) FROM t;") > 0; }, 0, false},
        // A query function tells what an INSERT ... RETURNING did through its rows.
        {"an insert with RETURNING run as a query",
         [] { return *GetDATAfromDB("INSERT INTO t(x) VALUES (10) RETURNING id;") != '\0'; }, 0, false},
        {"a text that is refused", [] { return !UpdateValueinDB("INSERT INTO t(x) VALUES (11); SELECT 1;"); }, 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A change before each case, so that a value left from it shows.
        ASSERT_TRUE(UpdateValueinDB("INSERT INTO log VALUES ('before');"));
        ASSERT_EQ(QuorvelChanges(), 1);
        ASSERT_NE(QuorvelLastInsertRowid(), 0);
        EXPECT_TRUE(c.call()) << QuorvelLastError();
        EXPECT_EQ(QuorvelChanges(), c.changes);
        EXPECT_EQ(QuorvelLastInsertRowid(), c.inserted ? MaxId() : 0);
    }
}

// Only the data calls set them; reading them changes nothing, not even
// QuorvelLastError.  Another thread's calls leave them alone.
TEST_F(ChangesTest, OnlyTheThreadsOwnDataCallsSetThem)
{
    ASSERT_TRUE(UpdateValueinDB("UPDATE t SET x = x + 1 WHERE x < 3;"));
    EXPECT_EQ(QuorvelChanges(), 2);
    EXPECT_STREQ(QuorvelLastError(), "");
    ASSERT_TRUE(QuorvelBindInteger(1, 5));
    ASSERT_STREQ(GetDBPath(), path.c_str());
    EXPECT_EQ(QuorvelChanges(), 2) << "a call that is no data call";
    QuorvelClearBindings();

    ASSERT_TRUE(UpdateValueinDB("INSERT INTO t(x) VALUES (20);"));
    const std::int64_t inserted = MaxId();
    std::thread([] {
        EXPECT_EQ(QuorvelChanges(), 0) << "a thread's first call";
        EXPECT_EQ(QuorvelLastInsertRowid(), 0);
        EXPECT_TRUE(UpdateValueinDB("DELETE FROM log;"));
        EXPECT_GT(QuorvelChanges(), 0);
    }).join();
    EXPECT_EQ(QuorvelChanges(), 1);
    EXPECT_EQ(QuorvelLastInsertRowid(), inserted);

    EXPECT_FALSE(UpdateValueinDB("INSERT INTO nowhere VALUES (1);"));
    EXPECT_EQ(QuorvelChanges(), 0);
    EXPECT_EQ(QuorvelLastInsertRowid(), 0);
    EXPECT_STREQ(QuorvelLastError(), "UpdateValueinDB: no such table: nowhere") << "still the failed call's";
}

// A script's transaction that met a busy file is rolled back and run again:
// its rows are counted once, as they are in the file once.
TEST_F(ChangesTest, ATransactionRunAgainAfterABusyWaitIsCountedOnce)
{
    LockHolder holder(path, LockHolder::Mode::Reserved);
    ReleaseAtPause(holder, 1);
    // The temporary table needs no lock of the file: the insert into t is
    // the one that meets the other process's, inside the transaction.
    ASSERT_TRUE(CreateTableinDB("CREATE TEMP TABLE seen(v);"
                                "BEGIN;"
                                "INSERT INTO temp.seen VALUES (1);"
                                "SELECT count(*) FROM t;"
                                "INSERT INTO t(x) SELECT 30 + count(*) FROM temp.seen;"
                                "COMMIT;"))
        << QuorvelLastError();
    platform.onPause = nullptr;
    EXPECT_EQ(platform.pauses, 1) << "the busy statement waited once";
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM t WHERE x = 31;"), 1) << "run again from the BEGIN";
    EXPECT_EQ(QuorvelChanges(), 2);
    EXPECT_EQ(QuorvelLastInsertRowid(), MaxId());
}

}  // namespace
}  // namespace quorvel::test
