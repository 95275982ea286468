// Waiting while another process holds the database: the open, the compile,
// the step and the script all pause and try again, and no change is lost or
// made twice.
#include "support/LibraryTest.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>

namespace quorvel::test {
namespace {

class BusyTest : public LibraryTest {
protected:
    void SetUp() override { path = MakeThreeRowTable(); }

    // Lets the helper go at the given pause, so that the call under test
    // meets the lock exactly that many times.
    void ReleaseAtPause(LockHolder& holder, int pauseNumber)
    {
        platform.onPause = [&holder, pauseNumber](int pause) {
            if (pause == pauseNumber) {
                EXPECT_EQ(holder.Release(), 0) << "the helper's own commit failed";
            }
        };
    }

    std::string path;
};

TEST_F(BusyTest, CompileWaitsForAnExclusiveLock)
{
    LockHolder holder(path, LockHolder::Mode::Exclusive);
    ReleaseAtPause(holder, 2);
    std::int64_t count = -1;
    const std::string errors = CaptureStandardError([&] { count = CountRowsinDB("SELECT count(*) FROM t;"); });
    EXPECT_EQ(count, 3);
    EXPECT_EQ(platform.pauses, 2);
    EXPECT_EQ(platform.lastPause, std::chrono::milliseconds(500));
    EXPECT_EQ(errors, "") << "a busy compile is no failed step";
}

TEST_F(BusyTest, ScriptCompileWaitsForAnExclusiveLock)
{
    LockHolder holder(path, LockHolder::Mode::Exclusive);
    ReleaseAtPause(holder, 3);
    EXPECT_TRUE(CreateTableinDB("INSERT INTO t VALUES (4);"));
    EXPECT_EQ(platform.pauses, 3);
    EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), "1,2,3,4");
}

// A statement that needs no schema compiles at once and meets the lock only
// in its step.
TEST_F(BusyTest, QueryStepWaitsAndReportsEachBusyStep)
{
    LockHolder holder(path, LockHolder::Mode::Exclusive);
    ReleaseAtPause(holder, 2);
    std::int64_t version = -1;
    const std::string errors = CaptureStandardError([&] { version = CountRowsinDB("PRAGMA user_version;"); });
    EXPECT_EQ(version, 9) << "read after the helper's commit";
    EXPECT_EQ(platform.pauses, 2);
    EXPECT_EQ(errors, "Failed.\nFailed.\n");
}

// More busy steps than the limit of failed steps: busy ones are not counted.
TEST_F(BusyTest, TextQueryStepWaitsBeyondTheFailedStepLimit)
{
    const int busySteps = kMaxFailedSteps + 2;
    LockHolder holder(path, LockHolder::Mode::Exclusive);
    ReleaseAtPause(holder, busySteps);
    const char* text = nullptr;
    const std::string errors = CaptureStandardError([&] { text = GetDATAfromDB("PRAGMA user_version;"); });
    EXPECT_STREQ(text, "9");
    EXPECT_EQ(CountOccurrences(errors, "Failed.\n"), busySteps);
}

// A reader holds the file (rollback journal): a change with RETURNING makes
// its change and yields its first row at once, but its commit, as the
// statement ends, must wait for the reader.  True only once the change is
// in the file, made once.
TEST_F(BusyTest, AChangeWithReturningWaitsForItsCommit)
{
    struct Case {
        const char* sql;
        const char* rowsAfter;
    };
    const Case cases[] = {
        {"INSERT INTO t VALUES (4) RETURNING x;", "1,2,3,4"},
        {"UPDATE t SET x = x * 10 RETURNING x;", "10,20,30"},
        {"DELETE FROM t WHERE x > 1 RETURNING x;", "1"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Execute(path, "DELETE FROM t; INSERT INTO t VALUES (1), (2), (3);"));
        sqlite3* reader = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
        platform.pauses = 0;
        platform.onPause = [&reader](int pause) {
            if (pause == 2) {
                EXPECT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
            }
        };
        EXPECT_TRUE(UpdateValueinDB(c.sql)) << c.sql << ": " << QuorvelLastError();
        platform.onPause = nullptr;
        sqlite3_close(reader);
        EXPECT_EQ(platform.pauses, 2) << c.sql;
        EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), c.rowsAfter) << c.sql;
    }
}

TEST_F(BusyTest, BusyStepOfAChangeWaitsAndMakesTheChange)
{
    LockHolder holder(path, LockHolder::Mode::Reserved);
    ReleaseAtPause(holder, 2);
    EXPECT_TRUE(UpdateValueinDB("INSERT INTO t VALUES (4);"));
    EXPECT_EQ(platform.pauses, 2);
    EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), "1,2,3,4");
}

// The first two statements complete while another process holds the write
// lock; the third meets it.  Running the first two again would fail (the
// table exists) or count the row twice.
TEST_F(BusyTest, ScriptResumesWithTheBusyStatement)
{
    LockHolder holder(path, LockHolder::Mode::Reserved);
    ReleaseAtPause(holder, 2);
    EXPECT_TRUE(CreateTableinDB("CREATE TEMP TABLE seen(v);"
                                "INSERT INTO temp.seen VALUES (1);"
                                "INSERT INTO t SELECT 100 + count(*) FROM temp.seen;"));
    EXPECT_EQ(platform.pauses, 2);
    EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), "1,2,3,101");
}

// Inside a transaction the script opened, the busy statement cannot simply
// be retried: this connection's read lock keeps the other process from
// committing.  The transaction is rolled back and run again from its BEGIN.
TEST_F(BusyTest, ScriptTransactionIsRolledBackAndRunAgain)
{
    LockHolder holder(path, LockHolder::Mode::Reserved);
    ReleaseAtPause(holder, 1);
    EXPECT_TRUE(CreateTableinDB("CREATE TEMP TABLE IF NOT EXISTS seen(v);"
                                "BEGIN;"
                                "INSERT INTO temp.seen VALUES (1);"
                                "SELECT count(*) FROM t;"
                                "INSERT INTO t SELECT 100 + count(*) FROM temp.seen;"
                                "COMMIT;"
                                "INSERT INTO t VALUES (5);"));
    EXPECT_EQ(platform.pauses, 1);
    EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), "1,2,3,101,5");
}

// ROLLBACK leaves ATTACH and DETACH in force, so the transaction that is run
// again must find the databases attached as they were when it opened.
// OTHER in a script stands for a second database file, holding table u.
struct AttachCase {
    const char* what;
    const char* script;
    bool succeeds;
};

void PrintTo(const AttachCase& attachCase, std::ostream* out)
{
    *out << attachCase.what;
}

class BusyAttachTest : public LibraryTest, public testing::WithParamInterface<AttachCase> {};

TEST_P(BusyAttachTest, ResumedTransactionFindsTheAttachmentsItOpenedWith)
{
    const std::string path = UseFile();
    const std::string other = temp / "other.db";
    ASSERT_TRUE(Execute(path, "CREATE TABLE t(x);"));
    ASSERT_TRUE(Execute(other, "CREATE TABLE u(y);"));
    std::string script = GetParam().script;
    const std::string literal = "'" + other + "'";
    for (auto at = script.find("OTHER"); at != std::string::npos; at = script.find("OTHER", at + literal.size())) {
        script.replace(at, 5, literal);
    }

    // The other process lets go during the first pause, so the script meets
    // the lock exactly once and then runs free.
    LockHolder holder(path, LockHolder::Mode::Reserved);
    platform.onPause = [&holder](int pause) {
        if (pause == 1) {
            EXPECT_EQ(holder.Release(), 0) << "the helper's own commit failed";
        }
    };
    const bool result = CreateTableinDB(script.c_str());
    EXPECT_EQ(holder.Release(), 0);

    EXPECT_EQ(result, GetParam().succeeds);
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM t;"), GetParam().succeeds ? 1 : 0);
    if (GetParam().succeeds) {
        EXPECT_EQ(platform.pauses, 1);
        EXPECT_EQ(PeekValue(path, "SELECT x FROM t;"), 1) << "the rolled-back work was undone";
        EXPECT_EQ(PeekValue(other, "SELECT count(*) FROM u;"), 0) << "the other file's only insert is rolled back";
    }
}

const AttachCase kAttachCases[] = {
    {"ATTACH inside BEGIN", "BEGIN; ATTACH OTHER AS o; INSERT INTO t VALUES (1); COMMIT;", true},
    {"ATTACH inside a savepoint", "SAVEPOINT s; ATTACH OTHER AS o; INSERT INTO t VALUES (1); RELEASE s;", true},
    {"ATTACH in a savepoint inside BEGIN",
     "BEGIN; SAVEPOINT s; ATTACH OTHER AS o; INSERT INTO t VALUES (1); RELEASE s; COMMIT;", true},
    {"DETACH inside BEGIN", "ATTACH OTHER AS o; BEGIN; DETACH o; INSERT INTO t VALUES (1); COMMIT;", true},
    {"DETACH and ATTACH under another name",
     "ATTACH OTHER AS o; BEGIN; DETACH o; ATTACH OTHER AS p; INSERT INTO t SELECT 1 + count(*) FROM p.u; COMMIT;",
     true},
    // The work done in the attached file before the busy statement is
    // rolled back with the rest; the rows counted afterwards show it.
    {"work in the attached file is undone and done again",
     "BEGIN; ATTACH OTHER AS o; INSERT INTO o.u VALUES (5); INSERT INTO t SELECT count(*) FROM o.u;"
     "DELETE FROM o.u; COMMIT;",
     true},
    // An in-memory database that stays attached keeps its content; its
    // share of the transaction is rolled back.
    {"a :memory: database that stays attached",
     "ATTACH ':memory:' AS m; CREATE TABLE m.seen(v); BEGIN; ATTACH OTHER AS o; INSERT INTO m.seen VALUES (1);"
     "INSERT INTO t SELECT count(*) FROM m.seen; COMMIT;",
     true},
    {"a detached :memory: database cannot be put back",
     "ATTACH ':memory:' AS o; BEGIN; DETACH o; INSERT INTO t VALUES (1); COMMIT;", false},
    {"a detached temporary database cannot be put back",
     "ATTACH '' AS o; BEGIN; DETACH o; INSERT INTO t VALUES (1); COMMIT;", false},
};

INSTANTIATE_TEST_SUITE_P(Scripts, BusyAttachTest, testing::ValuesIn(kAttachCases), NameFromWhat{});

// ---- The open ----------------------------------------------------------------

// A default VFS that forwards to the native one but answers the first opens
// of a main database file with SQLITE_BUSY.
int busyOpensLeft = 0;
sqlite3_vfs* nativeVfs = nullptr;
sqlite3_vfs busyVfs;

int BusyOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && busyOpensLeft > 0) {
        --busyOpensLeft;
        file->pMethods = nullptr;
        return SQLITE_BUSY;
    }
    return nativeVfs->xOpen(nativeVfs, name, file, flags, outFlags);
}

void InstallBusyVfs(int busyOpens)
{
    nativeVfs = sqlite3_vfs_find(nullptr);
    std::memcpy(&busyVfs, nativeVfs, sizeof(busyVfs));
    busyVfs.zName = "busy-open";
    busyVfs.xOpen = BusyOpen;
    busyOpensLeft = busyOpens;
    sqlite3_vfs_register(&busyVfs, 1);
}

TEST_F(BusyTest, OpenWaitsWhileTheFileIsBusy)
{
    InstallBusyVfs(3);
    EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 3);
    sqlite3_vfs_unregister(&busyVfs);
    EXPECT_EQ(busyOpensLeft, 0);
    EXPECT_EQ(platform.pauses, 3);
}

// ---- With the real pause -------------------------------------------------------

TEST(BusyWaitTest, CallWaitsInRealTimeUntilTheLockIsGone)
{
    TempFolder temp;
    FreshDatabase database;
    const std::string path = temp / "app.db";
    ASSERT_TRUE(Execute(path, "CREATE TABLE t(x);"));
    ASSERT_TRUE(SetDBPath("app.db"));
    ASSERT_TRUE(SetCustomPath(temp.path().c_str()));

    LockHolder holder(path, LockHolder::Mode::Reserved, 700);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(UpdateValueinDB("INSERT INTO t VALUES (1);"));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_GE(waited, std::chrono::milliseconds(500)) << "the call went on while the lock was held";
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM t;"), 1);
}

}  // namespace
}  // namespace quorvel::test
