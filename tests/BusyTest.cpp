// Waiting while another connection holds the database: the open, the
// compile, the step and the script all pause and try again, and no change is
// lost or made twice.
#include "support/LibraryTest.h"

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>

namespace quorvel::test {
namespace {

std::string Bool(bool value)
{
    return value ? "true" : "false";
}

class BusyTest : public LibraryTest {
protected:
    void SetUp() override
    {
        path = MakeThreeRowTable();
        ASSERT_TRUE(Execute(other, "CREATE TABLE u(y);"));
    }

    std::string Rows() { return PeekText(path, "SELECT group_concat(x) FROM t;"); }

    std::string path;
    // A second database file, which a script may attach as "o".
    std::string other = temp / "other.db";
};

// One call against a file another process holds, let go at a given pause:
// the call meets the lock exactly that many times, then carries on.
struct BusyCase {
    const char* what;
    LockHolder::Mode mode;
    bool otherFile;      // the lock is on the attached file, not on app.db
    int releaseAtPause;  // also the pauses the call makes
    std::function<std::string(const std::string& other)> call;  // its result, as text
    std::string result;
    std::string rowsAfter;  // of table t in app.db
    int failedLines;        // "Failed." lines on the standard error stream
};

TEST_F(BusyTest, EachCallWaitsForTheLockAndDoesItsWorkOnce)
{
    constexpr auto kExclusive = LockHolder::Mode::Exclusive;
    constexpr auto kReserved = LockHolder::Mode::Reserved;
    const BusyCase cases[] = {
        {"a query's compile waits for an exclusive lock", kExclusive, false, 2,
         [](const std::string&) { return std::to_string(CountRowsinDB("SELECT count(*) FROM t;")); }, "3", "1,2,3", 0},
        {"a script's compile waits for an exclusive lock", kExclusive, false, 3,
         [](const std::string&) { return Bool(CreateTableinDB("INSERT INTO t VALUES (4);")); }, "true", "1,2,3,4", 0},
        // A statement that needs no schema compiles at once and meets the
        // lock only in its step: each busy step writes its line.
        {"a query's step waits and reports each busy step", kExclusive, false, 2,
         [](const std::string&) { return std::to_string(CountRowsinDB("PRAGMA user_version;")); }, "9", "1,2,3", 2},
        // Busy steps are not counted against the limit of failed steps.
        {"a text query's step waits beyond the failed-step limit", kExclusive, false, QUORVEL_MAX_FAILED_STEPS + 2,
         [](const std::string&) { return std::string(GetDATAfromDB("PRAGMA user_version;")); }, "9", "1,2,3",
         QUORVEL_MAX_FAILED_STEPS + 2},
        {"a change's step waits and makes the change", kReserved, false, 2,
         [](const std::string&) { return Bool(UpdateValueinDB("INSERT INTO t VALUES (4);")); }, "true", "1,2,3,4", 0},
        // The first two statements complete while the other process holds
        // the write lock; the third meets it.  Running the first two again
        // would fail (the table exists) or count the row twice.
        {"a script resumes with the busy statement", kReserved, false, 2,
         [](const std::string&) {
             return Bool(CreateTableinDB("CREATE TEMP TABLE seen(v);"
                                         "INSERT INTO temp.seen VALUES (1);"
                                         "INSERT INTO t SELECT 100 + count(*) FROM temp.seen;"));
         },
         "true", "1,2,3,101", 0},
        // Inside a transaction the script opened, the busy statement cannot
        // simply be retried: this connection's read lock keeps the other
        // process from committing.  The transaction is rolled back and run
        // again from its BEGIN.
        {"a script's transaction is rolled back and run again", kReserved, false, 1,
         [](const std::string&) {
             return Bool(CreateTableinDB("CREATE TEMP TABLE IF NOT EXISTS seen(v);"
                                         "BEGIN;"
                                         "INSERT INTO temp.seen VALUES (1);"
                                         "SELECT count(*) FROM t;"
                                         "INSERT INTO t SELECT 100 + count(*) FROM temp.seen;"
                                         "COMMIT;"
                                         "INSERT INTO t VALUES (5);"));
         },
         "true", "1,2,3,101,5", 0},
        // The transaction has committed when the statement after it finds
        // the other file busy: only that statement waits and runs again.
        {"a committed transaction is not run again", kReserved, true, 1,
         [](const std::string& attached) {
             const std::string script = "ATTACH '" + attached + "' AS o;"
                                        "BEGIN; INSERT INTO t VALUES (4); COMMIT;"
                                        "INSERT INTO o.u VALUES (1);";
             return Bool(CreateTableinDB(script.c_str()));
         },
         "true", "1,2,3,4", 0},
    };
    for (const BusyCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Execute(path, "DELETE FROM t; INSERT INTO t VALUES (1), (2), (3); PRAGMA user_version = 0;"));
        platform.pauses = 0;
        std::string result;
        std::string errors;
        {
            LockHolder holder(c.otherFile ? other : path, c.mode);
            ReleaseAtPause(holder, c.releaseAtPause);
            errors = CaptureStandardError([&] { result = c.call(other); });
            EXPECT_EQ(holder.Release(), 0);
            platform.onPause = nullptr;
        }
        EXPECT_EQ(result, c.result) << QuorvelLastError();
        EXPECT_EQ(platform.pauses, c.releaseAtPause);
        EXPECT_EQ(platform.lastPause, std::chrono::milliseconds(500));
        EXPECT_EQ(Rows(), c.rowsAfter);
        EXPECT_EQ(CountOccurrences(errors, "Failed.\n"), c.failedLines) << errors;
        EXPECT_FALSE(ProcessHoldsFile(path));
    }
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
        EXPECT_EQ(Rows(), c.rowsAfter) << c.sql;
    }
}

// A host that shares SQLite's page cache between connections (shared-cache
// mode, switched on for the process) and holds a write transaction on the
// file: the library's connection shares that cache and finds the table
// locked (SQLITE_LOCKED rather than SQLITE_BUSY).  It waits all the same.
TEST_F(BusyTest, ATableLockedThroughASharedCacheIsWaitedFor)
{
    ASSERT_EQ(sqlite3_enable_shared_cache(1), SQLITE_OK);
    sqlite3* host = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &host), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(host, "BEGIN; INSERT INTO t VALUES (4);", nullptr, nullptr, nullptr), SQLITE_OK);
    platform.onPause = [&host](int pause) {
        if (pause == 1) {
            EXPECT_EQ(sqlite3_exec(host, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
        }
    };
    const bool inserted = UpdateValueinDB("INSERT INTO t VALUES (5);");
    const std::string reason = QuorvelLastError();
    platform.onPause = nullptr;
    sqlite3_close(host);
    sqlite3_enable_shared_cache(0);
    EXPECT_TRUE(inserted) << reason;
    EXPECT_EQ(platform.pauses, 1);
    EXPECT_EQ(Rows(), "1,2,3,4,5");
}

// ---- The open ----------------------------------------------------------------

TEST_F(BusyTest, OpenWaitsWhileTheFileIsBusy)
{
    std::int64_t count = -1;
    int left = -1;
    {
        const BusyOpenVfs vfs(3);
        count = CountRowsinDB("SELECT count(*) FROM t;");
        left = vfs.Left();
    }
    EXPECT_EQ(count, 3);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(platform.pauses, 3);
}

// ---- The close -----------------------------------------------------------------

// A host's extension, run on every new connection, that leaves a statement
// of its own on it: SQLite refuses to close the connection while that
// statement lives, and the call waits until the host finalizes it rather
// than leave the connection open.
sqlite3_stmt* hostStatement = nullptr;

int LeaveAStatement(sqlite3* db, char**, const sqlite3_api_routines*)
{
    return sqlite3_prepare_v2(db, "SELECT 1;", -1, &hostStatement, nullptr);
}

TEST_F(BusyTest, AConnectionTheHostKeepsBusyIsClosedOnceItLetsGo)
{
    if (SuiteKeepOpenMilliseconds() > 0) {
        GTEST_SKIP() << "keep-open mode keeps the connection: its close is the default run's";
    }
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(LeaveAStatement)), SQLITE_OK);
    CloseKeptConnections();  // the next call opens a connection that has it
    platform.onPause = [](int pause) {
        if (pause == 2) {
            sqlite3_finalize(hostStatement);
            hostStatement = nullptr;
        }
    };
    const std::int64_t count = CountRowsinDB("SELECT count(*) FROM t;");
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(LeaveAStatement));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(platform.pauses, 2);
    EXPECT_EQ(hostStatement, nullptr);
    EXPECT_FALSE(ProcessHoldsFile(path));
}

#if !defined(_WIN32)
// An open that waits, and opens that fail (a file that is not a database, a
// folder, a missing file, a connection the host's extension refuses): each
// call closes every file it opened, so the process holds as many
// descriptors afterwards as before.  Each closes every connection it opened
// too, one that holds no file included (a busy open opened none): SQLite
// then holds as much memory as before (its statistics on, as they are by
// default).
int RefuseTheConnection(sqlite3*, char** message, const sqlite3_api_routines*)
{
    *message = sqlite3_mprintf("refused by the host");
    return SQLITE_ERROR;
}

TEST_F(BusyTest, NoCallLeavesADescriptorOpen)
{
    WriteFile(temp / "text.db", std::string(4096, 'x'));
    ASSERT_TRUE(CreateFolderForTest(temp / "folder.db"));
    const int before = OpenDescriptors();
    const sqlite3_int64 memoryBefore = sqlite3_memory_used();
    {
        const BusyOpenVfs vfs(2);
        EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 3);
    }
    for (const char* name : {"text.db", "folder.db", "missing.db"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(SetDBPath(name));
        ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
        EXPECT_FALSE(UpdateValueinDB("INSERT INTO t VALUES (4);"));
        EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 0);
        EXPECT_FALSE(CreateTableinDB(std::string(name) == "missing.db" ? "nonsense;" : "CREATE TABLE t(x);"));
        EXPECT_EQ(OpenDescriptors(), before);
        EXPECT_EQ(sqlite3_memory_used(), memoryBefore);
    }
    UseFile();
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(RefuseTheConnection)), SQLITE_OK);
    CloseKeptConnections();  // the next call opens a connection that has it
    const bool refused = !UpdateValueinDB("INSERT INTO t VALUES (4);");
    const std::string reason = QuorvelLastError();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(RefuseTheConnection));
    EXPECT_TRUE(refused);
    EXPECT_NE(reason.find("refused by the host"), std::string::npos) << reason;
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(Rows(), "1,2,3");
}
#endif

// ROLLBACK leaves ATTACH and DETACH in force, so the transaction that is run
// again must find the databases attached as they were when it opened.
// In a script, '{other}' stands for the path of a second database file,
// holding table u, and '{third}' for a third one.
struct AttachCase {
    const char* what;
    const char* script;
    bool succeeds;
};

void PrintTo(const AttachCase& attachCase, std::ostream* out)
{
    *out << attachCase.what;
}

std::string WithPaths(std::string script, const std::string& other, const std::string& third)
{
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{other}", other}, {"{third}", third}}) {
        for (auto at = script.find(mark); at != std::string::npos; at = script.find(mark, at + value.size())) {
            script.replace(at, mark.size(), value);
        }
    }
    return script;
}

class BusyAttachTest : public LibraryTest, public testing::WithParamInterface<AttachCase> {};

TEST_P(BusyAttachTest, ResumedTransactionFindsTheAttachmentsItOpenedWith)
{
    if (std::string(GetParam().script).find("'file:") != std::string::npos && !sqlite3_compileoption_used("USE_URI")) {
        GTEST_SKIP() << "this SQLite reads an ATTACHed name as a file name, never as a URI";
    }
    const std::string path = UseFile();
    const std::string other = temp / "other.db";
    const std::string third = temp / "third.db";
    ASSERT_TRUE(Execute(path, "CREATE TABLE t(x);"));
    ASSERT_TRUE(Execute(other, "CREATE TABLE u(y);"));
    ASSERT_TRUE(Execute(third, "CREATE TABLE u(y);"));
    const std::string script = WithPaths(GetParam().script, other, third);

    // The other process lets go during the first pause, so the script meets
    // the lock exactly once and then runs free.
    LockHolder holder(path, LockHolder::Mode::Reserved);
    ReleaseAtPause(holder, 1);
    const bool result = CreateTableinDB(script.c_str());
    const std::string reason = QuorvelLastError();
    EXPECT_EQ(holder.Release(), 0);

    EXPECT_EQ(result, GetParam().succeeds) << reason;
    // A database that cannot be put back ends the script before its wait.
    EXPECT_EQ(platform.pauses, GetParam().succeeds ? 1 : 0);
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM t;"), GetParam().succeeds ? 1 : 0);
    if (GetParam().succeeds) {
        EXPECT_EQ(PeekValue(path, "SELECT x FROM t;"), 1) << "the rolled-back work was undone";
        EXPECT_EQ(PeekValue(other, "SELECT count(*) FROM u;"), 0) << "the other file's only insert is rolled back";
    } else {
        EXPECT_EQ(reason, "CreateTableinDB: cannot put back attached database o after the rollback");
    }
    EXPECT_FALSE(ProcessHoldsFile(other));
}

const AttachCase kAttachCases[] = {
    {"ATTACH inside BEGIN", "BEGIN; ATTACH '{other}' AS o; INSERT INTO t VALUES (1); COMMIT;", true},
    {"ATTACH inside a savepoint", "SAVEPOINT s; ATTACH '{other}' AS o; INSERT INTO t VALUES (1); RELEASE s;", true},
    {"ATTACH in a savepoint inside BEGIN",
     "BEGIN; SAVEPOINT s; ATTACH '{other}' AS o; INSERT INTO t VALUES (1); RELEASE s; COMMIT;", true},
    {"DETACH inside BEGIN", "ATTACH '{other}' AS o; BEGIN; DETACH o; INSERT INTO t VALUES (1); COMMIT;", true},
    {"DETACH and ATTACH under another name",
     "ATTACH '{other}' AS o; BEGIN; DETACH o; ATTACH '{other}' AS p; INSERT INTO t SELECT 1 + count(*) FROM p.u;"
     "COMMIT;",
     true},
    // The name is the same, the file another: the one attached since goes,
    // the one of the start comes back, and the transaction run again finds
    // under that name the file it found the first time.
    {"the name attached again to another file",
     "ATTACH '{other}' AS o; BEGIN;"
     "CREATE TEMP TABLE seen AS SELECT file FROM pragma_database_list WHERE name = 'o';"
     "DETACH o; ATTACH '{third}' AS o; INSERT INTO t SELECT 1 FROM temp.seen WHERE file LIKE '%other.db'; COMMIT;",
     true},
    // The work done in the attached file before the busy statement is
    // rolled back with the rest; the rows counted afterwards show it.
    {"work in the attached file is undone and done again",
     "BEGIN; ATTACH '{other}' AS o; INSERT INTO o.u VALUES (5); INSERT INTO t SELECT count(*) FROM o.u;"
     "DELETE FROM o.u; COMMIT;",
     true},
    // An in-memory database that stays attached keeps its content; its
    // share of the transaction is rolled back.
    {"a :memory: database that stays attached",
     "ATTACH ':memory:' AS m; CREATE TABLE m.seen(v); BEGIN; ATTACH '{other}' AS o; INSERT INTO m.seen VALUES (1);"
     "INSERT INTO t SELECT count(*) FROM m.seen; COMMIT;",
     true},
    {"a detached :memory: database cannot be put back",
     "ATTACH ':memory:' AS o; BEGIN; DETACH o; INSERT INTO t VALUES (1); COMMIT;", false},
    {"a detached temporary database cannot be put back",
     "ATTACH '' AS o; BEGIN; DETACH o; INSERT INTO t VALUES (1); COMMIT;", false},
    // Unless the transaction attached one under the same name again, which
    // then stands for it.
    {"a :memory: database detached and attached again under its name",
     "ATTACH ':memory:' AS o; BEGIN; DETACH o; ATTACH ':memory:' AS o; INSERT INTO t VALUES (1); COMMIT;", true},
    // URI parameters an ATTACH of the bare file name would lose (SQLite
    // reads these names as URIs when it was built with URIs on, as Debian's
    // is; the cases are skipped on a SQLite without).
    {"a database attached read-only cannot be put back",
     "ATTACH 'file:{other}?mode=ro' AS o; BEGIN; DETACH o; INSERT INTO t VALUES (1); COMMIT;", false},
    {"a database attached with a shared cache cannot be put back",
     "ATTACH 'file:{other}?cache=shared' AS o; BEGIN; DETACH o; INSERT INTO t VALUES (1); COMMIT;", false},
    {"a database attached as immutable cannot be put back",
     "ATTACH 'file:{other}?immutable=1' AS o; BEGIN; DETACH o; INSERT INTO t VALUES (1); COMMIT;", false},
    {"a database attached without locking cannot be put back",
     "ATTACH 'file:{other}?nolock=1' AS o; BEGIN; DETACH o; INSERT INTO t VALUES (1); COMMIT;", false},
    {"a database attached through another VFS cannot be put back",
     "ATTACH 'file:{other}?vfs=unix-dotfile' AS o; BEGIN; DETACH o; INSERT INTO t VALUES (1); COMMIT;", false},
    // A URI with no parameter that matters opens the same file as its name.
    {"a database attached by a plain URI is put back",
     "ATTACH 'file:{other}' AS o; BEGIN; DETACH o; INSERT INTO t VALUES (1); COMMIT;", true},
};

INSTANTIATE_TEST_SUITE_P(Scripts, BusyAttachTest, testing::ValuesIn(kAttachCases), NameFromWhat{});

// Putting a database back waits too.  The first pass meets the lock on
// app.db and puts the detached database back; then another process takes
// that database's file, so that in the second pass, when the script puts it
// back again, its file is busy: the script waits for it and goes on, or,
// with a limit on the wait, gives up once the limit has passed.
TEST_F(BusyTest, ADatabasePutBackWaitsForItsFile)
{
    struct Case {
        const char* what;
        std::int64_t limit;
        bool result;
        int pauses;
        std::string rowsAfter;
        std::string reason;
    };
    const Case cases[] = {
        {"no limit", 0, true, 4, "1,2,3,10", ""},
        {"a limit of 1500 ms", 1500, false, 3, "1,2,3", "CreateTableinDB: database is busy: waited 1500 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Execute(path, "DELETE FROM t WHERE x > 3;"));
        ASSERT_TRUE(QuorvelSetBusyTimeout(c.limit));
        platform.pauses = 0;
        LockHolder mainHolder(path, LockHolder::Mode::Reserved);
        std::unique_ptr<LockHolder> otherHolder;
        platform.onPause = [&](int pause) {
            if (pause == 1) {
                otherHolder = std::make_unique<LockHolder>(other, LockHolder::Mode::Exclusive);
            } else if (pause == 2) {
                EXPECT_EQ(mainHolder.Release(), 0);
            } else if (pause == 3 && c.result) {
                EXPECT_EQ(otherHolder->Release(), 0);
            }
        };
        const std::string script =
            "ATTACH '" + other + "' AS o; BEGIN; DETACH o; INSERT INTO t VALUES (10); COMMIT;";
        EXPECT_EQ(CreateTableinDB(script.c_str()), c.result);
        EXPECT_EQ(std::string(QuorvelLastError()), c.reason);
        platform.onPause = nullptr;
        QuorvelSetBusyTimeout(0);
        EXPECT_EQ(platform.pauses, c.pauses);
        EXPECT_EQ(Rows(), c.rowsAfter);
        EXPECT_FALSE(ProcessHoldsFile(path));
    }
}

// A detached database whose file can no longer be attached ends the script:
// run again without it, the transaction would not do what it did the first
// time.  During the first wait its file is overwritten with bytes that are
// no database; the second pass cannot put it back.
TEST_F(BusyTest, ADatabaseThatCannotBeAttachedAgainEndsTheScript)
{
    LockHolder holder(path, LockHolder::Mode::Reserved);
    platform.onPause = [&](int pause) {
        if (pause == 1) {
            WriteFile(other, std::string(4096, 'x'));
        } else if (pause == 2) {
            EXPECT_EQ(holder.Release(), 0) << "the script went on without the database it had";
        }
    };
    const std::string script = "ATTACH '" + other + "' AS o; BEGIN; DETACH o; INSERT INTO t VALUES (4); COMMIT;";
    const bool result = CreateTableinDB(script.c_str());
    const std::string reason = QuorvelLastError();
    platform.onPause = nullptr;
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_FALSE(result);
    EXPECT_EQ(reason, "CreateTableinDB: file is not a database");
    EXPECT_EQ(platform.pauses, 1);
    EXPECT_EQ(Rows(), "1,2,3");
    EXPECT_FALSE(ProcessHoldsFile(path));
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
