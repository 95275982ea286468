// A wait with a limit (QuorvelSetBusyTimeout) and calls that can be stopped
// (QuorvelInterrupt).
#include "support/LibraryTest.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvel::test {
namespace {

class BusyTimeoutTest : public LibraryTest {
protected:
    void SetUp() override { path = MakeThreeRowTable(); }
    void TearDown() override { QuorvelSetBusyTimeout(0); }
    std::string path;
};

// Against a file another process holds and never lets go in time: the call
// fails with the reason once the limit has passed, its last pause ending at
// the limit, and the file is as it was.
TEST_F(BusyTimeoutTest, ACallFailsWithTheReasonOnceTheLimitHasPassed)
{
    ASSERT_TRUE(QuorvelSetBusyTimeout(1200));
    struct Case {
        const char* what;
        std::function<bool()> call;  // true when it gave its failure value
        const char* function;
    };
    const Case cases[] = {
        {"a change", [] { return !UpdateValueinDB("INSERT INTO t VALUES (4);"); }, "UpdateValueinDB"},
        {"a query", [] { return CountRowsinDB("SELECT count(*) FROM t;") == 0; }, "CountRowsinDB"},
        // Needing no schema, it compiles at once and meets the lock in its step.
        {"a query's step", [] { return CountRowsinDB("PRAGMA user_version;") == 0; }, "CountRowsinDB"},
        {"a text", [] { return *GetDATAfromDB("SELECT max(x) FROM t;") == '\0'; }, "GetDATAfromDB"},
        {"a script's transaction, not resumed",
         [] { return !CreateTableinDB("BEGIN; INSERT INTO t VALUES (5); INSERT INTO t VALUES (6); COMMIT;"); },
         "CreateTableinDB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LockHolder holder(path, LockHolder::Mode::Exclusive);
        platform.pauses = 0;
        std::string errors;
        bool failed = false;
        errors = CaptureStandardError([&] { failed = c.call(); });
        EXPECT_TRUE(failed);
        EXPECT_EQ(std::string(QuorvelLastError()), std::string(c.function) + ": database is busy: waited 1200 ms");
        EXPECT_EQ(platform.pauses, 3) << "500 + 500 + 200 ms";
        EXPECT_EQ(platform.lastPause, std::chrono::milliseconds(200));
        ASSERT_EQ(holder.Release(), 0);
    }
    EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), "1,2,3");
}

// 0, the default, waits until the lock goes; a negative limit is refused
// and the limit in force stays.
TEST_F(BusyTimeoutTest, ZeroWaitsWithoutLimitAndANegativeLimitIsRefused)
{
    ASSERT_TRUE(QuorvelSetBusyTimeout(500));
    EXPECT_FALSE(QuorvelSetBusyTimeout(-1));
    EXPECT_NE(std::string(QuorvelLastError()).find("cannot be negative"), std::string::npos);
    {
        LockHolder holder(path, LockHolder::Mode::Exclusive);
        EXPECT_FALSE(UpdateValueinDB("INSERT INTO t VALUES (4);")) << "the limit of 500 ms is still in force";
        ASSERT_EQ(holder.Release(), 0);
    }
    ASSERT_TRUE(QuorvelSetBusyTimeout(0));
    LockHolder holder(path, LockHolder::Mode::Exclusive);
    platform.pauses = 0;
    ReleaseAtPause(holder, 12);
    EXPECT_TRUE(UpdateValueinDB("INSERT INTO t VALUES (4);"));
    EXPECT_EQ(platform.pauses, 12);
    EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), "1,2,3,4");
}

// started(): tells the test, once, that the query it is part of is running.
std::mutex startedMutex;
std::condition_variable startedChanged;
bool queryStarted = false;

void Started(sqlite3_context* context, int, sqlite3_value**)
{
    {
        const std::lock_guard<std::mutex> lock(startedMutex);
        queryStarted = true;
    }
    startedChanged.notify_all();
    sqlite3_result_int(context, 1);
}

int RegisterStarted(sqlite3* db, char**, const sqlite3_api_routines*)
{
    return sqlite3_create_function(db, "started", 1, SQLITE_UTF8, nullptr, Started, nullptr, nullptr);
}

// The native pause, which QuorvelInterrupt ends, telling the test when the
// first one begins.
class SignallingPlatform final : public IPlatform {
public:
    SignallingPlatform() : saved_(ReplacePlatform(this)) {}
    ~SignallingPlatform() override { ReplacePlatform(saved_); }
    SignallingPlatform(const SignallingPlatform&) = delete;
    SignallingPlatform& operator=(const SignallingPlatform&) = delete;

    std::optional<std::string> UserDataFolder() override { return NativePlatform().UserDataFolder(); }
    void CreateFolder(const std::string& path) override { NativePlatform().CreateFolder(path); }
    void Pause(std::chrono::milliseconds duration, const PauseEnd& endEarly) override
    {
        {
            const std::lock_guard<std::mutex> lock(startedMutex);
            paused = true;
        }
        startedChanged.notify_all();
        NativePlatform().Pause(duration, endEarly);
    }
    bool paused = false;

private:
    IPlatform* saved_;
};

// An endless query and a wait on a file another process holds, each on a
// thread of its own: QuorvelInterrupt ends both with the reason, and the
// next call works.
TEST(InterruptTest, EndsAnEndlessQueryAndABusyWaitAndTheNextCallWorks)
{
    TempFolder temp;
    FreshDatabase database;
    const std::string freeFile = temp / "free.db";
    const std::string busyFile = temp / "busy.db";
    ASSERT_TRUE(Execute(freeFile, "CREATE TABLE t(x);"));
    ASSERT_TRUE(Execute(busyFile, "CREATE TABLE t(x);"));
    queryStarted = false;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(RegisterStarted));
    CloseKeptConnections();  // the next call opens a connection that has it
    SignallingPlatform platform;
    LockHolder holder(busyFile, LockHolder::Mode::Exclusive);

    // The query on a file of its own; each call takes the location at its
    // start, so the insert's location set afterwards does not move it.
    ASSERT_TRUE(SetDBPath("free.db"));
    ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
    std::int64_t count = -1;
    std::string countReason;
    std::thread query([&] {
        count = CountRowsinDB("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                              "SELECT count(*) FROM c WHERE started(x);");
        countReason = QuorvelLastError();
    });
    {
        std::unique_lock<std::mutex> lock(startedMutex);
        startedChanged.wait(lock, [&] { return queryStarted; });
    }
    ASSERT_TRUE(SetDBPath("busy.db"));
    ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
    bool inserted = true;
    std::string insertReason;
    std::thread insert([&] {
        inserted = UpdateValueinDB("INSERT INTO t VALUES (1);");
        insertReason = QuorvelLastError();
    });
    {
        std::unique_lock<std::mutex> lock(startedMutex);
        startedChanged.wait(lock, [&] { return platform.paused; });
    }
    QuorvelInterrupt();
    query.join();
    insert.join();
    sqlite3_reset_auto_extension();

    EXPECT_EQ(count, 0);
    EXPECT_EQ(countReason, "CountRowsinDB: interrupted");
    EXPECT_FALSE(inserted);
    EXPECT_EQ(insertReason, "UpdateValueinDB: interrupted");
    ASSERT_EQ(holder.Release(), 0);
    EXPECT_TRUE(UpdateValueinDB("INSERT INTO t VALUES (2);")) << "a call after the interruption runs normally";
    EXPECT_EQ(PeekText(busyFile, "SELECT group_concat(x) FROM t;"), "2");
    EXPECT_EQ(PeekValue(freeFile, "SELECT count(*) FROM t;"), 0);
}

// An interruption that lands after the call's last check, just before its
// pause begins: the pause still ends at once instead of running its 500 ms.
class InterruptedBeforePausePlatform final : public IPlatform {
public:
    InterruptedBeforePausePlatform() : saved_(ReplacePlatform(this)) {}
    ~InterruptedBeforePausePlatform() override { ReplacePlatform(saved_); }
    InterruptedBeforePausePlatform(const InterruptedBeforePausePlatform&) = delete;
    InterruptedBeforePausePlatform& operator=(const InterruptedBeforePausePlatform&) = delete;

    std::optional<std::string> UserDataFolder() override { return NativePlatform().UserDataFolder(); }
    void CreateFolder(const std::string& path) override { NativePlatform().CreateFolder(path); }
    void Pause(std::chrono::milliseconds duration, const PauseEnd& endEarly) override
    {
        ++pauses;
        QuorvelInterrupt();
        const auto start = std::chrono::steady_clock::now();
        NativePlatform().Pause(duration, endEarly);
        paused = std::chrono::steady_clock::now() - start;
        asked = duration;
    }
    int pauses = 0;
    std::chrono::steady_clock::duration paused{};
    std::chrono::milliseconds asked{0};

private:
    IPlatform* saved_;
};

TEST(InterruptTest, AnInterruptionJustBeforeAPauseEndsIt)
{
    TempFolder temp;
    FreshDatabase database;
    const std::string busyFile = temp / "busy.db";
    ASSERT_TRUE(Execute(busyFile, "CREATE TABLE t(x);"));
    LockHolder holder(busyFile, LockHolder::Mode::Exclusive);
    ASSERT_TRUE(SetDBPath("busy.db"));
    ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
    InterruptedBeforePausePlatform platform;
    EXPECT_FALSE(UpdateValueinDB("INSERT INTO t VALUES (1);"));
    EXPECT_STREQ(QuorvelLastError(), "UpdateValueinDB: interrupted");
    EXPECT_EQ(platform.pauses, 1);
    EXPECT_EQ(platform.asked, std::chrono::milliseconds(500));
    EXPECT_LT(platform.paused, std::chrono::milliseconds(250)) << "the pause ran on after the interruption";
    ASSERT_EQ(holder.Release(), 0);
}

// interrupt_now(v): interrupts the calls in flight (its own among them) and
// gives v; fail_interrupted(): interrupts them and fails.  A host's own SQL
// function that stops the host's calls, at a moment the test chooses.
void InterruptNow(sqlite3_context* context, int, sqlite3_value** arguments)
{
    QuorvelInterrupt();
    sqlite3_result_value(context, arguments[0]);
}

void FailInterrupted(sqlite3_context* context, int, sqlite3_value**)
{
    QuorvelInterrupt();
    sqlite3_result_error(context, "failed after the interruption", -1);
}

// The collation "interrupting", made when a statement being compiled
// first names it: it interrupts the calls in flight then, after the
// library's checks of the open and before the statement's first step
// (where SQLite would forget an interruption that came before it starts).
int CompareBytes(void*, int leftSize, const void* left, int rightSize, const void* right)
{
    const int common = std::memcmp(left, right, static_cast<std::size_t>(std::min(leftSize, rightSize)));
    return common != 0 ? common : leftSize - rightSize;
}

void MakeInterruptingCollation(void*, sqlite3* db, int, const char* name)
{
    if (std::strcmp(name, "interrupting") == 0) {
        QuorvelInterrupt();
        sqlite3_create_collation(db, name, SQLITE_UTF8, nullptr, CompareBytes);
    }
}

// With interruptAtOpen, the extension itself interrupts the calls in
// flight, while the library's connection is being opened.
bool interruptAtOpen = false;

int RegisterInterruptions(sqlite3* db, char**, const sqlite3_api_routines*)
{
    if (interruptAtOpen) {
        QuorvelInterrupt();
    }
    sqlite3_collation_needed(db, nullptr, MakeInterruptingCollation);
    sqlite3_create_function(db, "interrupt_now", 1, SQLITE_UTF8, nullptr, InterruptNow, nullptr, nullptr);
    return sqlite3_create_function(db, "fail_interrupted", 0, SQLITE_UTF8, nullptr, FailInterrupted, nullptr,
                                   nullptr);
}

class InterruptionTest : public LibraryTest {
protected:
    void SetUp() override
    {
        path = MakeThreeRowTable();
        interruptAtOpen = false;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(RegisterInterruptions));
        CloseKeptConnections();  // the next call opens a connection that has it
    }
    void TearDown() override
    {
        interruptAtOpen = false;
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(RegisterInterruptions));
    }
    std::string path;
};

// An interruption that comes at any point of a call ends it there: the
// call gives its failure value and the reason, keeps what it had finished
// (a statement of a script that had ended), and the next call runs.
TEST_F(InterruptionTest, AnInterruptionEndsTheCallAtThePointItComes)
{
    struct Case {
        const char* what;
        bool atOpen;
        int busyOpens;  // opens that find the file busy first
        std::function<std::string()> call;  // the call's result, as text
        std::string result;
        std::string reason;
        std::string rowsAfter;
        int failedLines;
    };
    // An ATTACH interrupted while it reads the attached file's schema fails
    // with SQLite's message that it cannot open the file: the reason is the
    // interruption all the same.
    const std::string other = temp / "other.db";
    ASSERT_TRUE(Execute(other, "CREATE TABLE u(y); INSERT INTO u VALUES (1);"));
    const std::string attach = "ATTACH interrupt_now('" + other + "') AS o;";
    const Case cases[] = {
        {"while the file is opened", true, 0,
         [] { return std::to_string(CountRowsinDB("SELECT count(*) FROM t;")); }, "0", "CountRowsinDB: interrupted",
         "1,2,3", 0},
        {"while an open that waits is tried", false, 1,
         [] { return std::to_string(UpdateValueinDB("INSERT INTO t VALUES (4);")); }, "0",
         "UpdateValueinDB: interrupted", "1,2,3", 0},
        // The statement that interrupted ends; the next one never starts.
        {"between two statements of a script", false, 0,
         [] { return std::to_string(CreateTableinDB("INSERT INTO t VALUES (interrupt_now(4)); INSERT INTO t VALUES (5);")); },
         "0", "CreateTableinDB: interrupted", "1,2,3,4", 0},
        // A read-only query is not stepped again once interrupted, whatever
        // its failed step reported.
        {"before a query's failed step", false, 0,
         [] { return std::to_string(CountRowsinDB("SELECT fail_interrupted();")); }, "0", "CountRowsinDB: interrupted",
         "1,2,3", 1},
        {"inside a query", false, 0, [] { return std::string(GetDATAfromDB("SELECT interrupt_now(x) FROM t;")); }, "",
         "GetDATAfromDB: interrupted", "1,2,3", 1},
        {"while a change is compiled", false, 0,
         [] { return std::to_string(UpdateValueinDB("INSERT INTO t SELECT 4 WHERE 'a' = 'a' COLLATE interrupting;")); },
         "0", "UpdateValueinDB: interrupted", "1,2,3", 0},
        {"while a query is compiled", false, 0,
         [] { return std::to_string(CountRowsinDB("SELECT count(*) FROM t WHERE 'a' = 'a' COLLATE interrupting;")); },
         "0", "CountRowsinDB: interrupted", "1,2,3", 0},
        {"while a script's statement is compiled", false, 0,
         [] { return std::to_string(CreateTableinDB("INSERT INTO t SELECT 4 WHERE 'a' = 'a' COLLATE interrupting;")); },
         "0", "CreateTableinDB: interrupted", "1,2,3", 0},
        {"while a script's ATTACH reads the file", false, 0,
         [&attach] { return std::to_string(CreateTableinDB(attach.c_str())); }, "0", "CreateTableinDB: interrupted",
         "1,2,3", 0},
        {"while a change's ATTACH reads the file", false, 0,
         [&attach] { return std::to_string(UpdateValueinDB(attach.c_str())); }, "0", "UpdateValueinDB: interrupted",
         "1,2,3", 0},
        {"while a query's ATTACH reads the file", false, 0,
         [&attach] { return std::to_string(CountRowsinDB(attach.c_str())); }, "0", "CountRowsinDB: interrupted",
         "1,2,3", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CloseKeptConnections();  // each case opens the file
        interruptAtOpen = c.atOpen;
        std::string result;
        std::string errors;
        {
            const BusyOpenVfs vfs(c.busyOpens, QuorvelInterrupt);
            errors = CaptureStandardError([&] { result = c.call(); });
        }
        interruptAtOpen = false;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(std::string(QuorvelLastError()), c.reason);
        EXPECT_EQ(CountOccurrences(errors, "Failed.\n"), c.failedLines);
        EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), c.rowsAfter);
        EXPECT_FALSE(ProcessHoldsFile(path));
        EXPECT_EQ(platform.pauses, 0) << "an interrupted call does not wait";
        EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t WHERE x < 4;"), 3) << "the next call runs";
        ASSERT_TRUE(Execute(path, "DELETE FROM t WHERE x > 3;"));
    }
}

// An interruption that comes inside a change's statement after SQLite's
// last look at it: the change is made and the call is true, and in
// keep-open mode its connection, which the interruption may have marked,
// is closed rather than kept.
TEST_F(InterruptionTest, AChangeThatRanDespiteTheInterruptionIsTrueAndItsConnectionIsNotKept)
{
    ASSERT_TRUE(QuorvelSetKeepOpen(60000));
    EXPECT_TRUE(UpdateValueinDB("INSERT INTO t VALUES (interrupt_now(4));")) << QuorvelLastError();
    EXPECT_EQ(QuorvelChanges(), 1);
    EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), "1,2,3,4");
    EXPECT_FALSE(ProcessHoldsFileNow(path)) << "kept after an interruption";
    EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 4) << "the next call runs";
    ASSERT_TRUE(QuorvelSetKeepOpen(0));
    ASSERT_TRUE(QuorvelSetKeepOpen(SuiteKeepOpenMilliseconds()));
}

}  // namespace
}  // namespace quorvel::test
