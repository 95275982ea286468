// Hosts with threads: calls from several threads at once, with no lock of
// the host's, give what the same calls give one after the other; each
// thread's texts are its own; a call that touches no file never waits for
// another thread's file work; a fork child can call the library.
#include "quorvel.h"
#include "support/LibraryTest.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quorvel::test {
namespace {

// One export's result, as text, so that a whole run compares as a list.
using Results = std::vector<std::string>;

std::string AsResult(bool value)
{
    return value ? "true" : "false";
}

// Stands in for the platform so that the user's data folder is a folder of
// the test's own, on every platform.
class UserFolderPlatform final : public IPlatform {
public:
    explicit UserFolderPlatform(std::string folder) : folder_(std::move(folder)), saved_(ReplacePlatform(this)) {}
    ~UserFolderPlatform() override { ReplacePlatform(saved_); }
    UserFolderPlatform(const UserFolderPlatform&) = delete;
    UserFolderPlatform& operator=(const UserFolderPlatform&) = delete;

    std::optional<std::string> UserDataFolder() override { return folder_; }
    void CreateFolder(const std::string& path) override { NativePlatform().CreateFolder(path); }
    void Pause(std::chrono::milliseconds duration, const PauseEnd& endEarly) override
    {
        NativePlatform().Pause(duration, endEarly);
    }

    std::string DefaultFolder() const
    {
        return folder_ + kPathSeparator + "Orvane" + kPathSeparator + "Velto";
    }

private:
    std::string folder_;
    IPlatform* saved_;
};

// What worker KEY does, round after round: every export, each with a result
// that depends on nothing but the worker's own earlier calls, so that any
// order of the workers' calls gives each worker the same results.  FOLDER
// is the default folder, so that SetDBPath and SetCustomPath both select
// the same location and every order of them leaves it as it was.
Results RunWorker(int key, int rounds, const std::string& folder)
{
    Results results;
    const std::string k = std::to_string(key);
    for (int round = 0; round < rounds; ++round) {
        const std::string n = std::to_string(round);
        results.push_back(AsResult(SetDBPath("shared.db")));
        results.push_back(AsResult(SetCustomPath(folder.c_str())));
        results.push_back(GetDBPath());
        results.push_back(AsResult(CreateTableinDB(
            "CREATE TABLE IF NOT EXISTS t(worker INTEGER, round INTEGER, body TEXT, UNIQUE(worker, round));")));
        results.push_back(AsResult(
            UpdateValueinDB(("INSERT INTO t VALUES (" + k + ", " + n + ", 'w" + k + " r" + n + " ✓');").c_str())));
        // A repeated key breaks the constraint: false, and nothing changes.
        results.push_back(AsResult(UpdateValueinDB(("INSERT INTO t VALUES (" + k + ", " + n + ", 'again');").c_str())));
        results.push_back(AsResult(CreateTableinDB(("INSERT INTO missing_" + k + " VALUES (1);").c_str())));
        results.push_back(std::to_string(CountRowsinDB(("SELECT count(*) FROM t WHERE worker = " + k + ";").c_str())));
        // The same count with the worker bound as a value: a thread's binds
        // are its own, whatever the others bind at the same moment.
        results.push_back(AsResult(QuorvelBindInteger(1, key)));
        results.push_back(std::to_string(CountRowsinDB("SELECT count(*) FROM t WHERE worker = ?;")));
        results.push_back(
            GetDATAfromDB(("SELECT body FROM t WHERE worker = " + k + " ORDER BY round DESC LIMIT 1;").c_str()));
        results.push_back(GetDateTimeOfDB(("SELECT group_concat(round, ',') FROM t WHERE worker = " + k + ";").c_str()));
        results.push_back(QuorvelLastError());
    }
    return results;
}

// Each test's own folder and database object, with the real pauses.
class ThreadsTest : public FolderTest {};

TEST_F(ThreadsTest, OverlappingCallsGiveWhatTheSameCallsGiveOneAfterTheOther)
{
    constexpr int kWorkers = 6;
    constexpr int kRounds = 60;  // 12 calls a round: 4,320 calls in all
    TempFolder concurrentFolder;

    // The reference: every worker's calls, one worker after the other.
    std::vector<Results> serial;
    std::string serialDefault;
    {
        const UserFolderPlatform platform(temp.path());
        serialDefault = platform.DefaultFolder();
        for (int key = 0; key < kWorkers; ++key) {
            serial.push_back(RunWorker(key, kRounds, serialDefault));
        }
    }

    const UserFolderPlatform platform(concurrentFolder.path());
    const std::string concurrentDefault = platform.DefaultFolder();
    std::vector<Results> concurrent(kWorkers);
    std::vector<std::thread> threads;
    for (int key = 0; key < kWorkers; ++key) {
        threads.emplace_back([&, key] { concurrent[key] = RunWorker(key, kRounds, concurrentDefault); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    const std::string serialFile = serialDefault + kPathSeparator + "shared.db";
    const std::string concurrentFile = concurrentDefault + kPathSeparator + "shared.db";
    for (int key = 0; key < kWorkers; ++key) {
        // The paths differ only by the folder; everything else is the same.
        Results expected = serial[key];
        for (std::string& result : expected) {
            if (result == serialFile) {
                result = concurrentFile;
            }
        }
        EXPECT_EQ(concurrent[key], expected) << "worker " << key;
    }
    EXPECT_EQ(PeekValue(concurrentFile, "SELECT count(*) FROM t;"), kWorkers * kRounds);
    EXPECT_EQ(PeekText(concurrentFile, "PRAGMA integrity_check;"), "ok");
}

// Each thread's texts are its own: they stay valid and unchanged until the
// same thread calls the same function again, whatever other threads call.
TEST_F(ThreadsTest, AThreadKeepsItsTextsWhileAnotherCallsTheSameFunctions)
{
    UseFile("texts.db");
    ASSERT_TRUE(CreateTableinDB("CREATE TABLE t(x); INSERT INTO t VALUES ('kept');"));
    const char* path = GetDBPath();
    const char* dateTime = GetDateTimeOfDB("SELECT 'when ' || x FROM t;");
    const char* data = GetDATAfromDB("SELECT 'what ' || x FROM t;");
    ASSERT_FALSE(UpdateValueinDB("nonsense;"));
    const char* reason = QuorvelLastError();
    const std::string expectedPath = temp / "texts.db";
    const std::string expectedReason = reason;

    std::thread other([&] {
        const std::string otherFolder = temp / "other";
        for (int call = 0; call < 250; ++call) {
            // Another location, other answers and failures, each text a
            // different length, so that a shared buffer would show.
            SetCustomPath((otherFolder + std::to_string(call)).c_str());
            GetDBPath();
            SetCustomPath(temp.path().c_str());
            GetDateTimeOfDB(("SELECT '" + std::string(static_cast<size_t>(call), 'd') + "';").c_str());
            GetDATAfromDB(call % 2 == 0 ? "SELECT nothing FROM nowhere;" : "SELECT zeroblob(100000);");
            UpdateValueinDB(("no sql " + std::to_string(call)).c_str());
        }
    });
    other.join();
    EXPECT_EQ(path, expectedPath);
    EXPECT_STREQ(dateTime, "when kept");
    EXPECT_STREQ(data, "what kept");
    EXPECT_EQ(reason, expectedReason);
    EXPECT_NE(expectedReason.find("syntax error"), std::string::npos) << expectedReason;
}

// While one thread's call waits on a file another process holds, the
// calls that touch no file, and data calls on another file, run and return:
// the test lets the lock go only after they have.  The waiting call took
// its location at its start, so a location changed meanwhile does not move
// its change.
TEST_F(ThreadsTest, CallsOfOtherThreadsRunWhileOneWaitsOnABusyFile)
{
    RecordingPlatform platform;
    const std::string busyFile = temp / "busy.db";
    const std::string freeFile = temp / "free.db";
    ASSERT_TRUE(Execute(busyFile, "CREATE TABLE t(x);"));
    ASSERT_TRUE(Execute(freeFile, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"));
    UseFile("busy.db");

    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool othersDone = false;
    bool waiterDone = false;
    platform.onPause = [&](int) {
        std::unique_lock<std::mutex> lock(mutex);
        waiting = true;
        changed.notify_all();
        changed.wait(lock, [&] { return othersDone; });
    };

    LockHolder holder(busyFile, LockHolder::Mode::Exclusive);
    bool inserted = false;
    std::thread waiter([&] {
        inserted = UpdateValueinDB("INSERT INTO t VALUES ('waited');");
        const std::lock_guard<std::mutex> lock(mutex);
        waiterDone = true;
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return waiting; });
    }

    // The waiting call holds no lock of the library's now.
    EXPECT_EQ(std::string(GetDBPath()), busyFile);
    EXPECT_STREQ(QuorvelLastError(), "");
    EXPECT_TRUE(SetDBPath("free.db"));
    EXPECT_TRUE(SetCustomPath(temp.path().c_str()));
    EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 2);
    EXPECT_STREQ(GetDATAfromDB("SELECT max(x) FROM t;"), "2");
    EXPECT_TRUE(UpdateValueinDB("INSERT INTO t VALUES (3);"));
    {
        const std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(waiterDone) << "the waiting call ended before the lock was let go";
        othersDone = true;
    }
    changed.notify_all();
    ASSERT_EQ(holder.Release(), 0);
    waiter.join();
    EXPECT_TRUE(inserted);
    EXPECT_EQ(PeekText(busyFile, "SELECT group_concat(x) FROM t;"), "waited");
    EXPECT_EQ(PeekText(freeFile, "SELECT group_concat(x) FROM t;"), "1,2,3");
}

// Two threads, each on a file of its own through its own location, while
// the main thread moves the process's location between two other files:
// every call of each lands in its own file.
TEST_F(ThreadsTest, EachThreadsOwnLocationHoldsWhileAnotherSetsTheProcesss)
{
    for (const auto& [name, rows] : {std::pair<const char*, int>{"a.db", 1}, {"b.db", 2}, {"p.db", 3}, {"q.db", 4}}) {
        std::string script = "CREATE TABLE t(x);";
        for (int row = 0; row < rows; ++row) {
            script += "INSERT INTO t VALUES (" + std::to_string(row) + ");";
        }
        ASSERT_TRUE(Execute(temp / name, script));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    const auto ownFileWorker = [&](const char* name, std::int64_t rows) {
        if (!QuorvelSetThreadLocation(temp.path().c_str(), name)) {
            ++wrong;
            return;
        }
        const std::string path = temp / name;
        for (int call = 0; call < 300; ++call) {
            if (CountRowsinDB("SELECT count(*) FROM t;") != rows || GetDBPath() != path) {
                ++wrong;
            }
        }
    };
    std::thread a(ownFileWorker, "a.db", 1);
    std::thread b(ownFileWorker, "b.db", 2);
    std::thread process([&] {
        while (!stop.load()) {
            SetDBPath("p.db");
            SetCustomPath(temp.path().c_str());
            SetDBPath("q.db");
            SetCustomPath(temp.path().c_str());
        }
    });
    a.join();
    b.join();
    stop.store(true);
    process.join();
    EXPECT_EQ(wrong.load(), 0);
}

// While one thread's call waits on file A, held by another process, a call
// of another thread on file B, each through its own location, returns.
TEST_F(ThreadsTest, ACallOnAnotherFileReturnsWhileOneWaitsOnABusyFile)
{
    RecordingPlatform platform;
    const std::string busyFile = temp / "busy.db";
    const std::string freeFile = temp / "free.db";
    ASSERT_TRUE(Execute(busyFile, "CREATE TABLE t(x);"));
    ASSERT_TRUE(Execute(freeFile, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"));
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool otherDone = false;
    bool waiterDone = false;
    platform.onPause = [&](int) {
        std::unique_lock<std::mutex> lock(mutex);
        waiting = true;
        changed.notify_all();
        changed.wait(lock, [&] { return otherDone; });
    };
    LockHolder holder(busyFile, LockHolder::Mode::Exclusive);
    bool inserted = false;
    std::thread waiter([&] {
        inserted = QuorvelSetThreadLocation(temp.path().c_str(), "busy.db") &&
                   UpdateValueinDB("INSERT INTO t VALUES ('waited');");
        const std::lock_guard<std::mutex> lock(mutex);
        waiterDone = true;
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return waiting; });
    }
    std::int64_t counted = -1;
    std::thread other([&] {
        if (QuorvelSetThreadLocation(temp.path().c_str(), "free.db")) {
            counted = CountRowsinDB("SELECT count(*) FROM t;");
        }
    });
    other.join();
    EXPECT_EQ(counted, 2);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(waiterDone) << "the call on B returned only once A's had ended";
        otherDone = true;
    }
    changed.notify_all();
    ASSERT_EQ(holder.Release(), 0);
    waiter.join();
    EXPECT_TRUE(inserted);
    EXPECT_EQ(PeekText(busyFile, "SELECT group_concat(x) FROM t;"), "waited");
}

// hold(): blocks its caller until the test lets it go.  Registered on every
// new connection while a test runs.
std::mutex holdMutex;
std::condition_variable holdChanged;
bool holding = false;
bool letGo = false;

void Hold(sqlite3_context* context, int, sqlite3_value**)
{
    std::unique_lock<std::mutex> lock(holdMutex);
    holding = true;
    holdChanged.notify_all();
    holdChanged.wait(lock, [] { return letGo; });
    sqlite3_result_int(context, 1);
}

int RegisterHold(sqlite3* db, char**, const sqlite3_api_routines*)
{
    return sqlite3_create_function(db, "hold", 0, SQLITE_UTF8, nullptr, Hold, nullptr, nullptr);
}

// The native pause, asked to run a hundred times longer than the call
// wants, telling the test when it begins and how long it lasted.
class LongPausePlatform final : public IPlatform {
public:
    LongPausePlatform() : saved_(ReplacePlatform(this)) {}
    ~LongPausePlatform() override { ReplacePlatform(saved_); }
    LongPausePlatform(const LongPausePlatform&) = delete;
    LongPausePlatform& operator=(const LongPausePlatform&) = delete;

    std::optional<std::string> UserDataFolder() override { return NativePlatform().UserDataFolder(); }
    void CreateFolder(const std::string& path) override { NativePlatform().CreateFolder(path); }
    void Pause(std::chrono::milliseconds duration, const PauseEnd& endEarly) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++pauses;
        }
        changed.notify_all();
        const auto start = std::chrono::steady_clock::now();
        NativePlatform().Pause(duration * 100, endEarly);
        const std::lock_guard<std::mutex> lock(mutex);
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    std::mutex mutex;
    std::condition_variable changed;
    int pauses = 0;
    std::chrono::steady_clock::duration longest{};

private:
    IPlatform* saved_;
};

// A writer that meets the file locked by another call of this process on
// the same file (named by the same path or another) tries again when that
// call ends, not when its pause runs out: here its pause would last 50 s.
TEST_F(ThreadsTest, AWriterWaitingOnACallOfThisProcessGoesOnWhenThatCallEnds)
{
    const std::string path = UseFile("shared.db");
    ASSERT_TRUE(CreateTableinDB("CREATE TABLE t(x);"));
    for (const std::string& otherFolder : {temp.path(), temp / "."}) {
        SCOPED_TRACE(otherFolder);
        {
            const std::lock_guard<std::mutex> lock(holdMutex);
            holding = false;
            letGo = false;
        }
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(RegisterHold));
        CloseKeptConnections();  // the next call opens a connection that has it
        LongPausePlatform platform;
        bool held = false;
        std::thread holder([&] {
            held = QuorvelSetThreadLocation(temp.path().c_str(), "shared.db") &&
                   CreateTableinDB("BEGIN IMMEDIATE; INSERT INTO t VALUES ('first'); SELECT hold(); COMMIT;");
        });
        {
            std::unique_lock<std::mutex> lock(holdMutex);
            holdChanged.wait(lock, [] { return holding; });
        }
        bool wrote = false;
        std::thread writer([&] {
            wrote = QuorvelSetThreadLocation(otherFolder.c_str(), "shared.db") &&
                    UpdateValueinDB("INSERT INTO t VALUES ('second');");
        });
        {
            std::unique_lock<std::mutex> lock(platform.mutex);
            platform.changed.wait(lock, [&] { return platform.pauses > 0; });
        }
        {
            const std::lock_guard<std::mutex> lock(holdMutex);
            letGo = true;
        }
        holdChanged.notify_all();
        holder.join();
        writer.join();
        sqlite3_reset_auto_extension();
        EXPECT_TRUE(held);
        EXPECT_TRUE(wrote);
        EXPECT_EQ(platform.pauses, 1);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(platform.longest).count(), 25000)
            << "the pause ran on after the holding call ended";
        EXPECT_EQ(PeekText(path, "SELECT group_concat(x) FROM t;"), "first,second");
        ASSERT_TRUE(UpdateValueinDB("DELETE FROM t;"));
    }
}

// A writer whose limit runs out while another call of this process holds
// the file (a long read) fails once the limit has passed, not before and
// not many times later: the waits inside SQLite's lock, a moment each, are
// timed by the clock, whatever the system's timer makes of a moment (under
// Wine each lasted a whole 15 ms tick, and a limit of 300 ms ended after 5 s).
TEST_F(ThreadsTest, AWriterHeldByACallOfThisProcessFailsAtItsLimit)
{
    UseFile("held.db");
    ASSERT_TRUE(CreateTableinDB("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    for (const int limit : {300, 1000}) {
        SCOPED_TRACE(limit);
        {
            const std::lock_guard<std::mutex> lock(holdMutex);
            holding = false;
            letGo = false;
        }
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(RegisterHold));
        CloseKeptConnections();  // the next call opens a connection that has it
        std::int64_t read = 0;
        std::thread reader([&] { read = CountRowsinDB("SELECT hold() FROM t;"); });
        {
            std::unique_lock<std::mutex> lock(holdMutex);
            holdChanged.wait(lock, [] { return holding; });
        }
        ASSERT_TRUE(QuorvelSetBusyTimeout(limit));
        bool wrote = true;
        std::string reason;
        std::chrono::steady_clock::duration took{};
        std::thread writer([&] {
            const auto start = std::chrono::steady_clock::now();
            wrote = UpdateValueinDB("INSERT INTO t VALUES (2);");
            took = std::chrono::steady_clock::now() - start;
            reason = QuorvelLastError();
        });
        writer.join();
        {
            const std::lock_guard<std::mutex> lock(holdMutex);
            letGo = true;
        }
        holdChanged.notify_all();
        reader.join();
        sqlite3_reset_auto_extension();
        ASSERT_TRUE(QuorvelSetBusyTimeout(0));

        EXPECT_FALSE(wrote);
        const std::string prefix = "UpdateValueinDB: database is busy: waited ";
        ASSERT_EQ(reason.compare(0, prefix.size(), prefix), 0) << reason;
        EXPECT_GE(std::stoll(reason.substr(prefix.size())), limit) << reason;
        const auto tookMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        EXPECT_GE(tookMilliseconds, limit) << "the wait ended before its limit";
        // Generous, for slow hosts and checkers: an overrun of the limit
        // many times over still fails it.
        EXPECT_LT(tookMilliseconds, 2 * limit + 1000) << "the wait ran far past its limit";
        EXPECT_EQ(read, 1);
        EXPECT_EQ(PeekValue(temp / "held.db", "SELECT count(*) FROM t;"), 1) << "nothing was written";
    }
}

// QuorvelLastError reads the calling thread's record, which lives in the
// list that every thread's calls share: a thread's first call adds its
// record, and the next call after a thread has ended takes that thread's
// record out.  Threads that only ask QuorvelLastError, starting and ending
// all the time, while others make calls: each reads its own reason, and
// (under ThreadSanitizer) no access to the list goes unguarded.
TEST_F(ThreadsTest, QuorvelLastErrorRacesWithTheCallsOfOtherThreads)
{
    UseFile("race.db");
    ASSERT_TRUE(CreateTableinDB("CREATE TABLE t(x);"));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int key = 0; key < 2; ++key) {
        callers.emplace_back([&, key] {
            const std::string table = "missing_" + std::to_string(key);
            const std::string insert = "INSERT INTO " + table + " VALUES (1);";
            while (!stop.load()) {
                UpdateValueinDB(insert.c_str());
                wrong += std::string(QuorvelLastError()) == "UpdateValueinDB: no such table: " + table ? 0 : 1;
                GetDBPath();
                wrong += *QuorvelLastError() == '\0' ? 0 : 1;
            }
        });
    }
    constexpr int kRounds = 100;
    constexpr int kAskers = 4;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> askers;
        for (int asker = 0; asker < kAskers; ++asker) {
            askers.emplace_back([&] {
                wrong += *QuorvelLastError() == '\0' ? 0 : 1;
                SetCustomPath("");
                wrong += std::string(QuorvelLastError()) == "SetCustomPath: the folder is empty" ? 0 : 1;
            });
        }
        for (std::thread& asker : askers) {
            asker.join();
        }
    }
    stop.store(true);
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(std::string(GetDBPath()), temp / "race.db");
}

// A thread's record holds its texts until the thread ends; the next call
// after that gives the record back.  Two thousand short-lived threads, each
// leaving a path of 16 KiB in its record: were the records of ended threads
// kept, they would hold 32 MiB.
TEST_F(ThreadsTest, TheRecordsOfEndedThreadsAreGivenBack)
{
    if (!HeapInUse()) {
        GTEST_SKIP() << "this allocator does not report the memory in use";
    }
    const std::string folder = temp / std::string(16 * 1024, 'f');
    ASSERT_TRUE(SetDBPath("app.db"));
    ASSERT_TRUE(SetCustomPath(folder.c_str()));
    const std::string expected = folder + kPathSeparator + "app.db";
    std::thread([] { GetDBPath(); }).join();
    GetDBPath();

    const std::size_t before = HeapInUse().value_or(0);
    constexpr int kThreads = 2000;
    int wrong = 0;
    const std::string own = folder + kPathSeparator + "own.db";
    for (int i = 0; i < kThreads; ++i) {
        // Each thread's record holds a long path text, and every other
        // thread's a location of its own as long.
        std::thread([&] {
            if (i % 2 == 0) {
                wrong += GetDBPath() == expected ? 0 : 1;
            } else {
                wrong += QuorvelSetThreadLocation(folder.c_str(), "own.db") && GetDBPath() == own ? 0 : 1;
            }
        }).join();
    }
    GetDBPath();  // the last thread's record goes too
    const std::size_t after = HeapInUse().value_or(0);
    EXPECT_EQ(wrong, 0);
    EXPECT_LT(after, before + 4 * 1024 * 1024) << "grew by " << (after - before) << " bytes over " << kThreads
                                               << " threads";
}

// Two threads create one new file at once, one of them with a script that
// fails: no call removes a file, so the good create always keeps its file
// and its rows, whichever of the two opened the file first.
TEST_F(ThreadsTest, TwoCreatorsOfOneNewFileBothGetTheFile)
{
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string path = UseFile("new" + std::to_string(round) + ".db");
        std::atomic<int> ready{0};
        const auto startTogether = [&ready] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
        };
        bool good = false;
        std::string goodReason;
        bool broken = true;
        std::thread goodCreator([&] {
            startTogether();
            good = CreateTableinDB("CREATE TABLE t(x); INSERT INTO t VALUES (1);");
            goodReason = QuorvelLastError();
        });
        std::thread brokenCreator([&] {
            startTogether();
            broken = CreateTableinDB("nonsense;");
        });
        goodCreator.join();
        brokenCreator.join();
        EXPECT_TRUE(good) << goodReason;
        EXPECT_FALSE(broken);
        EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM t;"), 1);
    }
}

#if !defined(_WIN32)
// A child forked while no call runs can use the library: the lock is free
// in it, and the location set before the fork is there.
TEST_F(ThreadsTest, AForkChildCallsTheLibrary)
{
    UseFile("fork.db");
    // Calls from another thread, ended before the fork.
    std::thread([] { CreateTableinDB("CREATE TABLE t(x);"); }).join();

    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const bool inserted = UpdateValueinDB("INSERT INTO t VALUES ('from the child');");
        _exit(inserted && CountRowsinDB("SELECT count(*) FROM t;") == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(PeekText(temp / "fork.db", "SELECT x FROM t;"), "from the child");
}

// A fork while another thread makes file-less calls (binds among them), at
// any moment of its call: the child never starts with the library's lock held by a thread it
// does not have.  (A child forked while another thread is inside a data
// call or inside SQLite calls nothing before exec, as POSIX says for any
// threaded process.)  A child that hangs is ended by its alarm and fails
// the test.
TEST_F(ThreadsTest, AForkWhileAnotherThreadMakesFilelessCallsGivesAChildThatCanCall)
{
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's AddressSanitizer has no fork handler for its allocator: a
    // child forked while the other thread allocates can hang in it,
    // whatever the library does.  The plain, TSan and valgrind runs keep it.
    GTEST_SKIP() << "AddressSanitizer's allocator is not held across fork()";
#endif
    UseFile("fork.db");
    ASSERT_TRUE(CreateTableinDB("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    std::atomic<bool> stop{false};
    std::thread caller([&] {
        for (std::int64_t i = 0; !stop.load(); ++i) {
            GetDBPath();
            QuorvelLastError();
            SetCustomPath(temp.path().c_str());
            // Binds work on the thread's record without the call lock: a
            // fork waits for the one in flight.
            QuorvelBindInteger(1, i);
            QuorvelBindText(2, "a text long enough to need memory of its own");
            QuorvelClearBindings();
        }
    });
    constexpr int kForks = 40;
    for (int i = 0; i < kForks; ++i) {
        // The child says through a pipe that its calls worked: its exit
        // status is not its own under valgrind, which counts the blocks of
        // the thread the child does not have as leaked.
        int answer[2];
        ASSERT_EQ(pipe(answer), 0);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            alarm(5);
            const char called = CountRowsinDB("SELECT count(*) FROM t;") == 1 && *GetDBPath() != '\0' ? 'y' : 'n';
            _exit(write(answer[1], &called, 1) == 1 ? 0 : 1);
        }
        close(answer[1]);
        char said = '\0';
        const bool answered = read(answer[0], &said, 1) == 1;
        close(answer[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const bool called = answered && said == 'y';
        EXPECT_TRUE(called) << "child " << i << " could not call (wait status " << status << ")";
        if (!called) {
            break;
        }
    }
    stop.store(true);
    caller.join();
}
#endif

}  // namespace
}  // namespace quorvel::test
