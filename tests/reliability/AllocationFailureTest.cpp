// Memory running out at every point of a call, the way SQLite tests itself:
// for k = 1, 2, ... the k-th allocation of the call fails, SQLite's own or
// the library's (operator new), until the call goes through untouched.  At
// every k the call gives its failure value or its normal one, leaves no
// connection open, leaks nothing, keeps the file sound, and the next call
// works.
#include "quorvel.h"
#include "database/CallControl.h"
#include "platform/Platform.h"
#include "reliability/FailingAllocators.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <variant>

namespace quorvel::test {
namespace {

// What a call returned.  A text is kept as the library's own pointer: while
// the failures are armed nothing but the library may allocate.
using Result = std::variant<bool, std::int64_t, const char*>;

bool Same(const Result& a, const Result& b)
{
    if (a.index() != b.index()) {
        return false;
    }
    if (const auto* text = std::get_if<const char*>(&a)) {
        const char* other = std::get<const char*>(b);
        return *text != nullptr && other != nullptr && std::strcmp(*text, other) == 0;
    }
    return a == b;
}

std::string Show(const Result& result)
{
    if (const auto* text = std::get_if<const char*>(&result)) {
        return *text != nullptr ? '"' + std::string(*text) + '"' : "null";
    }
    if (const auto* flag = std::get_if<bool>(&result)) {
        return *flag ? "true" : "false";
    }
    return std::to_string(std::get<std::int64_t>(result));
}

std::string Text(const char* text)
{
    return text != nullptr ? text : "<null>";
}

struct CallCase {
    const char* what;
    std::function<Result()> call;  // the library calls only
    Result normal;
    Result failure;
    // Checked afterwards with allocation working again; may be empty.
    std::function<bool(const Result& result, const std::string& path)> consistent;
};

// A change reported as made is on disk, and one reported as not made is
// not: memory that runs out after the commit changes no result.
bool InsertedIfTrue(const Result& result, const std::string& path)
{
    const std::int64_t rows = PeekValue(path, "SELECT count(*) FROM t;");
    return rows == (std::get<bool>(result) ? 4 : 3);
}

class AllocationFailureTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(InstallSqliteAllocator()); }

    // The library's state right after load, pointed at a fresh three-row
    // table.  Created before the failures are armed.
    void Prepare()
    {
        CloseKeptConnections();
        std::remove(path.c_str());
        ASSERT_TRUE(Execute(path, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);"
                                  "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                                  "CREATE TABLE child(p REFERENCES parent(id));"));
        // The thread's path, kept for its next call once a call has been
        // made, is made before anything is counted: a call on this location
        // that opens nothing.  The process's memory for the next calls is
        // given back, so that the call under test makes it again (and meets
        // its allocations failing).
        ASSERT_TRUE(SetDBPath("app.db"));
        ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
        ASSERT_EQ(CountRowsinDB(nullptr), 0);
        ReleaseMemoryKeptForCalls();
        sqlite3_shutdown();
    }

    // The interruption list's room and the spare file entry, kept between
    // calls, given back as at the unload.
    static void ReleaseMemoryKeptForCalls()
    {
        LockCalls();
        ReleaseSpareMemoryOfCalls();
        UnlockCalls();
    }

    // This thread's record in the same state before a call and after it:
    // both query texts emptied by a failed call, the path the same, and the
    // last error empty after that success, its copy read out.
    static void ResetThisThreadsTexts()
    {
        GetDateTimeOfDB(nullptr);
        GetDATAfromDB(nullptr);
        GetDBPath();
        QuorvelLastError();
    }

    // Runs `call` with allocation k of `allocator` failing, on a fresh
    // object.  Returns false once k lies beyond the call's last allocation.
    bool RunWithFailure(FailingAllocator& allocator, std::int64_t k, const CallCase& c, const char* kind)
    {
        Prepare();
        ResetThisThreadsTexts();
        const std::int64_t newLiveBefore = NewAllocator().Live();
        bool reached = false;
        {
            FreshDatabase database;
            EXPECT_TRUE(SetDBPath("app.db"));
            EXPECT_TRUE(SetCustomPath(temp.path().c_str()));
            sqlite3_shutdown();

            if (beforeEachCall) {
                beforeEachCall();
            }
            Result result;
            std::string reason;
            // What the thread is told while memory is still short: copied
            // into a buffer of the test's, which needs no allocation.
            char toldWhileShort[512] = {};
            const auto armedCall = [&] {
                arm(allocator, k);
                result = c.call();
                reached = allocator.Attempts() >= k;
                if (std::strcmp(c.what, "QuorvelLastError") != 0) {  // that case's result is the text itself
                    (void)std::snprintf(toldWhileShort, sizeof toldWhileShort, "%s", QuorvelLastError());
                }
                allocator.Disarm();
                reason = QuorvelLastError();
                CloseKeptConnections();  // what a call leaves is measured below
            };
            CaptureStandardError([&] {
                if (onANewThread) {
                    // The call is the thread's first: its record is made
                    // during the call.
                    std::thread(armedCall).join();
                } else {
                    armedCall();
                }
            });
            if (afterEachCall) {
                afterEachCall();
            }

            const auto where = [&] { return std::string(kind) + " allocation " + std::to_string(k); };
            EXPECT_TRUE(Same(result, c.normal) || Same(result, c.failure)) << Show(result) << " at " << where();
            if (!reached) {
                EXPECT_TRUE(Same(result, c.normal)) << Show(result) << " with no allocation failing";
            }
            if (!Same(result, c.normal) && std::strcmp(c.what, "QuorvelLastError") != 0) {
                // Every failure has a reason, also with no memory left: a
                // failure value with none would pass for an answer.
                EXPECT_STRNE(toldWhileShort, "") << Show(result) << " at " << where();
            }
            if (onANewThread) {
                // Whatever ran out, the thread's reason is one the library
                // gives, or none.
                EXPECT_TRUE(reason.empty() || reason.find(": out of memory") != std::string::npos ||
                            reason.find(": no memory for this thread's record") != std::string::npos)
                    << reason << " at " << where();
            }
            EXPECT_FALSE(ProcessHoldsFile(path)) << where();
            sqlite3_shutdown();
            EXPECT_EQ(SqliteAllocator().Live(), 0) << "SQLite memory left after " << where();
            EXPECT_EQ(PeekText(path, "PRAGMA integrity_check;"), "ok") << where();
            if (c.consistent) {
                EXPECT_TRUE(c.consistent(result, path)) << Show(result) << " at " << where();
            }
            // The next call works.
            EXPECT_TRUE(SetDBPath("app.db"));
            EXPECT_TRUE(SetCustomPath(temp.path().c_str()));
            EXPECT_EQ(CountRowsinDB("SELECT 41 + 1;"), 42) << "the call after " << where();
        }
        sqlite3_shutdown();
        ResetThisThreadsTexts();
        ReleaseMemoryKeptForCalls();
        EXPECT_EQ(NewAllocator().Live(), newLiveBefore) << "operator new blocks left after " << kind << " "
                                                        << "allocation " << k;
        return reached;
    }

    // Fails each allocation of the call in turn; returns how many it made.
    std::int64_t FailEachAllocation(FailingAllocator& allocator, const CallCase& c, const char* kind)
    {
        std::int64_t k = 1;
        while (RunWithFailure(allocator, k, c, kind) && !HasFailure()) {
            ++k;
        }
        return k - 1;
    }

    TempFolder temp;
    ScopedEnv dataHome{"XDG_DATA_HOME", temp / "data"};
    std::string path = temp / "app.db";
    // Pauses are recorded, not slept; a case may act at one.
    RecordingPlatform platform;
    // Whether each call runs on a thread of its own.
    bool onANewThread = false;
    // What happens at allocation k: by default it fails, alone.
    std::function<void(FailingAllocator&, std::int64_t)> arm = [](FailingAllocator& allocator, std::int64_t k) {
        allocator.Arm(k);
    };
    // Run before the failures are armed and right after they are disarmed.
    std::function<void()> beforeEachCall;
    std::function<void()> afterEachCall;
};

// A connection of this process that holds app.db's write lock, so that a
// script meets it, until the script's first pause.
sqlite3* writeLock = nullptr;

void TakeTheWriteLock(const std::string& path, RecordingPlatform& platform)
{
    if (sqlite3_open(path.c_str(), &writeLock) != SQLITE_OK ||
        sqlite3_exec(writeLock, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot take the write lock";
    }
    platform.onPause = [](int) {
        sqlite3_close(writeLock);
        writeLock = nullptr;
    };
}

void LetGoOfTheWriteLock(RecordingPlatform& platform)
{
    platform.onPause = nullptr;
    sqlite3_close(writeLock);
    writeLock = nullptr;
}

constexpr char kLongTextQuery[] = "SELECT printf('%040d', max(x)) FROM t;";
constexpr char kLongText[] = "0000000000000000000000000000000000000003";

const CallCase kDataCalls[] = {
    {"CreateTableinDB", [] { return Result(CreateTableinDB("CREATE TABLE u(y); INSERT INTO t VALUES (4);")); },
     Result(true), Result(false), InsertedIfTrue},
    {"CreateTableinDB with a transaction",
     [] { return Result(CreateTableinDB("BEGIN; INSERT INTO t VALUES (4); COMMIT; -- done")); }, Result(true),
     Result(false), InsertedIfTrue},
    {"UpdateValueinDB", [] { return Result(UpdateValueinDB("INSERT INTO t VALUES (4);")); }, Result(true),
     Result(false), InsertedIfTrue},
    // Foreign keys are enforced on every connection the library uses: when
    // they cannot be switched on, the call fails rather than let an orphan in.
    {"UpdateValueinDB of a child with no parent",
     [] { return Result(UpdateValueinDB("INSERT INTO child VALUES (99);")); }, Result(false), Result(false),
     [](const Result&, const std::string& file) { return PeekValue(file, "SELECT count(*) FROM child;") == 0; }},
    {"CountRowsinDB", [] { return Result(CountRowsinDB("SELECT count(*) FROM t;")); }, Result(std::int64_t{3}),
     Result(std::int64_t{0}), nullptr},
    // A text too long to sit inside a std::string: taking it allocates while
    // the connection is open.
    {"GetDateTimeOfDB", [] { return Result(GetDateTimeOfDB(kLongTextQuery)); }, Result(kLongText), Result(""),
     nullptr},
    {"GetDATAfromDB", [] { return Result(GetDATAfromDB(kLongTextQuery)); }, Result(kLongText), Result(""), nullptr},
    // SQLite copies a bound text when it binds it.
    {"UpdateValueinDB with a bound text",
     [] {
         QuorvelBindText(1, kLongText);
         return Result(UpdateValueinDB("INSERT INTO t VALUES (?);"));
     },
     Result(true), Result(false), InsertedIfTrue},
};

TEST_F(AllocationFailureTest, DataCallsSurviveEverySqliteAllocationFailing)
{
    for (const CallCase& c : kDataCalls) {
        SCOPED_TRACE(c.what);
        const std::int64_t allocations = FailEachAllocation(SqliteAllocator(), c, "SQLite");
        EXPECT_GT(allocations, 10) << "the call made hardly any SQLite allocation: is the allocator in place?";
        RecordProperty(std::string("sqlite_allocations_") + c.what, std::to_string(allocations));
    }
}

// Keep-open mode: the connection and its statements kept whole, or closed.
TEST_F(AllocationFailureTest, DataCallsInKeepOpenModeSurviveEveryAllocationFailing)
{
    ASSERT_TRUE(QuorvelSetKeepOpen(60000));
    beforeEachCall = [] { QuorvelSetKeepOpen(60000); };
    // What is left is measured with nothing kept.
    afterEachCall = [] { QuorvelSetKeepOpen(0); };
    for (FailingAllocator* allocator : {&SqliteAllocator(), &NewAllocator()}) {
        const char* kind = allocator == &NewAllocator() ? "operator new" : "SQLite";
        for (const CallCase& c : kDataCalls) {
            SCOPED_TRACE(std::string(kind) + ": " + c.what);
            EXPECT_GT(FailEachAllocation(*allocator, c, kind), 0);
        }
    }
    QuorvelSetKeepOpen(SuiteKeepOpenMilliseconds());
}

TEST_F(AllocationFailureTest, DataCallsSurviveEveryOperatorNewFailing)
{
    for (const CallCase& c : kDataCalls) {
        SCOPED_TRACE(c.what);
        const std::int64_t allocations = FailEachAllocation(NewAllocator(), c, "operator new");
        EXPECT_GT(allocations, 0);
        RecordProperty(std::string("new_allocations_") + c.what, std::to_string(allocations));
    }
}

// Memory that runs out and stays out from allocation k on: every call still
// gives its normal value or its failure value, and a failure its reason.
TEST_F(AllocationFailureTest, DataCallsSayWhyWhenMemoryStaysShort)
{
    arm = [](FailingAllocator& allocator, std::int64_t k) { allocator.ArmFromThen(k); };
    for (FailingAllocator* allocator : {&SqliteAllocator(), &NewAllocator()}) {
        const char* kind = allocator == &NewAllocator() ? "operator new" : "SQLite";
        for (const CallCase& c : kDataCalls) {
            SCOPED_TRACE(std::string(kind) + ": " + c.what);
            EXPECT_GT(FailEachAllocation(*allocator, c, kind), 0);
        }
    }
}

// QuorvelInterrupt from the same thread at every SQLite allocation of a
// change: the result says what is in the file.  A script whose last
// statement ran is in the file whatever comes after it.
TEST_F(AllocationFailureTest, AChangeInterruptedAnywhereIsFalseOnlyWhenItsRowIsAbsent)
{
    arm = [](FailingAllocator& allocator, std::int64_t k) { allocator.ActAt(k, [] { QuorvelInterrupt(); }); };
    const CallCase changes[] = {
        {"a script of one insert", [] { return Result(CreateTableinDB("INSERT INTO t VALUES (4);")); }, Result(true),
         Result(false), InsertedIfTrue},
        {"a script with a transaction",
         [] { return Result(CreateTableinDB("BEGIN; INSERT INTO t VALUES (4); COMMIT;\n")); }, Result(true),
         Result(false), InsertedIfTrue},
        {"a script that ends with comments",
         [] { return Result(CreateTableinDB("CREATE TABLE u(y); INSERT INTO t VALUES (4); /* a */ -- b\n;")); },
         Result(true), Result(false), InsertedIfTrue},
        {"UpdateValueinDB", [] { return Result(UpdateValueinDB("INSERT INTO t VALUES (4);")); }, Result(true),
         Result(false), InsertedIfTrue},
    };
    for (const CallCase& c : changes) {
        SCOPED_TRACE(c.what);
        EXPECT_GT(FailEachAllocation(SqliteAllocator(), c, "SQLite"), 10);
    }
}

// Keep-open mode: QuorvelInterrupt at any SQLite allocation of a call, on a
// kept connection or a fresh one, also after its statement ran (the call
// still succeeds then).  The interruption may have left its mark on the
// connection, so it is closed at the call's end, never kept.
TEST_F(AllocationFailureTest, AConnectionInterruptedAnywhereIsNotKept)
{
    Prepare();
    FreshDatabase database;
    ASSERT_TRUE(SetDBPath("app.db"));
    ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
    ASSERT_TRUE(QuorvelSetKeepOpen(60000));
    FailingAllocator& allocator = SqliteAllocator();
    for (const bool onAKeptConnection : {false, true}) {
        SCOPED_TRACE(onAKeptConnection ? "a kept connection" : "a fresh open");
        std::int64_t k = 1;
        for (;; ++k) {
            ASSERT_TRUE(UpdateValueinDB("UPDATE t SET x = 3 WHERE x = 4;"));
            CloseKeptConnections();
            if (onAKeptConnection) {
                ASSERT_TRUE(UpdateValueinDB("UPDATE t SET x = x WHERE x = 1;"));
                ASSERT_TRUE(ProcessHoldsFileNow(path));
            }
            allocator.ActAt(k, [] { QuorvelInterrupt(); });
            const bool changed = UpdateValueinDB("UPDATE t SET x = x + 1 WHERE x = 3;");
            const bool reached = allocator.Attempts() >= k;
            allocator.Disarm();
            if (!reached) {
                EXPECT_TRUE(changed);
                EXPECT_TRUE(ProcessHoldsFileNow(path)) << "not kept, with no interruption";
                break;
            }
            EXPECT_FALSE(ProcessHoldsFileNow(path)) << "kept after an interruption at SQLite allocation " << k;
            EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM t WHERE x = 4;"), changed ? 1 : 0) << k;
        }
        EXPECT_GT(k, 1) << "the call made no SQLite allocation";
    }
    CloseKeptConnections();
    QuorvelSetKeepOpen(0);
    QuorvelSetKeepOpen(SuiteKeepOpenMilliseconds());
}

// A script refuses values: memory that runs out while it says so changes
// nothing of that.
TEST_F(AllocationFailureTest, AScriptWithAValueBoundIsRefusedWhateverRunsOut)
{
    beforeEachCall = [] { ASSERT_TRUE(QuorvelBindInteger(1, 4)); };
    const CallCase c{"CreateTableinDB with a value bound",
                     [] { return Result(CreateTableinDB("INSERT INTO t VALUES (?);")); }, Result(false), Result(false),
                     [](const Result&, const std::string& file) {
                         return PeekValue(file, "SELECT count(*) FROM t;") == 3;
                     }};
    EXPECT_GT(FailEachAllocation(NewAllocator(), c, "operator new"), 0);
}

// A script whose transaction meets a busy file: it is rolled back, the
// attached databases are put back as they were when it opened (one
// detached, one attached since), and it runs again.
TEST_F(AllocationFailureTest, AResumedScriptSurvivesEveryAllocationFailing)
{
    const std::string script = "ATTACH '" + temp / "other.db" +
                               "' AS o; BEGIN; DETACH o; ATTACH ':memory:' AS p; INSERT INTO t VALUES (4); COMMIT;";
    // A failure says what failed: the rollback that comes before the resume
    // included, rather than the resumed BEGIN meeting the transaction that
    // could not be rolled back.
    const auto insertedAndTold = [](const Result& result, const std::string& file) {
        const std::string reason = QuorvelLastError();
        return InsertedIfTrue(result, file) &&
               (std::get<bool>(result) || reason.find("within a transaction") == std::string::npos);
    };
    const CallCase c{"CreateTableinDB resumed after a busy statement",
                     [&script] { return Result(CreateTableinDB(script.c_str())); }, Result(true), Result(false),
                     insertedAndTold};
    beforeEachCall = [this] {
        ASSERT_TRUE(Execute(temp / "other.db", "CREATE TABLE IF NOT EXISTS u(y);"));
        TakeTheWriteLock(path, platform);
    };
    afterEachCall = [this] { LetGoOfTheWriteLock(platform); };
    for (FailingAllocator* allocator : {&SqliteAllocator(), &NewAllocator()}) {
        const char* kind = allocator == &NewAllocator() ? "operator new" : "SQLite";
        SCOPED_TRACE(kind);
        EXPECT_GT(FailEachAllocation(*allocator, c, kind), 0);
    }
}

// A thread's first call makes the thread's record: memory that runs out
// for it, or for anything after it, still gives the call's normal value or
// its failure value, a reason of the library's, and no block left behind
// once the thread has ended.
TEST_F(AllocationFailureTest, AThreadsFirstCallSurvivesEveryOperatorNewFailing)
{
    onANewThread = true;
    const std::string expectedPath = temp.path() + "/app.db";
    const CallCase firstCalls[] = {
        {"GetDBPath", [&] { return Result(std::strcmp(GetDBPath(), expectedPath.c_str()) == 0); }, Result(true),
         Result(false), nullptr},
        {"GetDATAfromDB", [] { return Result(std::strcmp(GetDATAfromDB(kLongTextQuery), kLongText) == 0); },
         Result(true), Result(false), nullptr},
        {"CountRowsinDB", [] { return Result(CountRowsinDB("SELECT count(*) FROM t;")); }, Result(std::int64_t{3}),
         Result(std::int64_t{0}), nullptr},
        {"QuorvelBindNull", [] { return Result(QuorvelBindNull(1)); }, Result(true), Result(false), nullptr},
        {"QuorvelClearBindings",
         [] {
             QuorvelClearBindings();
             return Result(true);
         },
         Result(true), Result(true), nullptr},
        {"SetCustomPath", [&] { return Result(SetCustomPath(temp.path().c_str())); }, Result(true), Result(false),
         nullptr},
        {"QuorvelLastError", [] { return Result(std::strcmp(QuorvelLastError(), "") == 0); }, Result(true),
         Result(false), nullptr},
    };
    for (const CallCase& c : firstCalls) {
        SCOPED_TRACE(c.what);
        EXPECT_GT(FailEachAllocation(NewAllocator(), c, "operator new"), 0);
    }
}

TEST_F(AllocationFailureTest, LocationCallsSurviveEveryOperatorNewFailing)
{
    const std::string expectedPath = temp.path() + "/app.db";
    const std::string otherPath = ExpectedDefaultFolder() + "/other.db";
    // Longer than the folder in force, so that taking it needs a new block.
    const std::string longFolder = temp.path() + "/" + std::string(64, 'f');
    // A location call that fails keeps the location it would have replaced.
    const auto pathIs = [](const std::string& expected) { return Text(GetDBPath()) == expected; };
    const CallCase locationCalls[] = {
        {"SetDBPath", [] { return Result(SetDBPath("other.db")); }, Result(true), Result(false),
         [&](const Result& result, const std::string&) {
             return pathIs(std::get<bool>(result) ? otherPath : expectedPath);
         }},
        {"SetCustomPath", [&] { return Result(SetCustomPath(longFolder.c_str())); }, Result(true), Result(false),
         [&](const Result& result, const std::string&) {
             return pathIs(std::get<bool>(result) ? longFolder + "/app.db" : expectedPath);
         }},
        {"GetDBPath", [] { return Result(GetDBPath()); }, Result(expectedPath.c_str()), Result(""), nullptr},
        // A thread's own location in the default folder, looked up as
        // SetDBPath does: kept whole, or the thread keeps the process's.
        {"QuorvelSetThreadLocation", [] { return Result(QuorvelSetThreadLocation(nullptr, "other.db")); },
         Result(true), Result(false),
         [&](const Result& result, const std::string&) {
             const bool right = pathIs(std::get<bool>(result) ? otherPath : expectedPath);
             QuorvelSetThreadLocation(nullptr, nullptr);
             return right;
         }},
        {"QuorvelBindBlob", [] { return Result(QuorvelBindBlob(1, kLongText, sizeof kLongText)); }, Result(true),
         Result(false), [](const Result& result, const std::string&) {
             const std::string length = Text(GetDATAfromDB("SELECT length(?);"));
             return length == (std::get<bool>(result) ? std::to_string(sizeof kLongText) : "");
         }},
        // A bound value is kept whole for the next data call, or not at all.
        {"QuorvelBindText", [] { return Result(QuorvelBindText(1, kLongText)); }, Result(true), Result(false),
         [](const Result& result, const std::string&) {
             // Without it the parameter has no value: the query fails.
             return Text(GetDATAfromDB("SELECT coalesce(?, 'none');")) == (std::get<bool>(result) ? kLongText : "");
         }},
    };
    for (const CallCase& c : locationCalls) {
        SCOPED_TRACE(c.what);
        EXPECT_GT(FailEachAllocation(NewAllocator(), c, "operator new"), 0);
    }
}

}  // namespace
}  // namespace quorvel::test
