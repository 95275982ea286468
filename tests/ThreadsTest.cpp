// Hosts with threads: calls from several threads at once, with no lock of
// the host's, give what the same calls give one after the other; a fork
// child can call the library.
#include "quorvel.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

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

// A text is valid until the next call of the same function from any thread:
// a host with threads holds one lock across such a call and the copy of its
// text.  One lock per text function, as the contract needs and no more; the
// other calls take no lock of the host's at all.
struct TextLocks {
    std::mutex path, dateTime, data;
};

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
    void Pause(std::chrono::milliseconds duration) override { NativePlatform().Pause(duration); }

    std::string DefaultFolder() const
    {
        return folder_ + kPathSeparator + "Orvane" + kPathSeparator + "Velto";
    }

private:
    std::string folder_;
    IPlatform* saved_;
};

std::string CopyOf(std::mutex& lock, const char* (*function)(const char*), const std::string& sql)
{
    const std::lock_guard<std::mutex> held(lock);
    return function(sql.c_str());
}

// What worker KEY does, round after round: every export, each with a result
// that depends on nothing but the worker's own earlier calls, so that any
// order of the workers' calls gives each worker the same results.  FOLDER
// is the default folder, so that SetDBPath and SetCustomPath both select
// the same location and every order of them leaves it as it was.
Results RunWorker(int key, int rounds, const std::string& folder, TextLocks& locks)
{
    Results results;
    const std::string k = std::to_string(key);
    for (int round = 0; round < rounds; ++round) {
        const std::string n = std::to_string(round);
        results.push_back(AsResult(SetDBPath("shared.db")));
        results.push_back(AsResult(SetCustomPath(folder.c_str())));
        {
            const std::lock_guard<std::mutex> held(locks.path);
            results.push_back(GetDBPath());
        }
        results.push_back(AsResult(CreateTableinDB(
            "CREATE TABLE IF NOT EXISTS t(worker INTEGER, round INTEGER, body TEXT, UNIQUE(worker, round));")));
        results.push_back(AsResult(
            UpdateValueinDB(("INSERT INTO t VALUES (" + k + ", " + n + ", 'w" + k + " r" + n + " ✓');").c_str())));
        // A repeated key breaks the constraint: false, and nothing changes.
        results.push_back(AsResult(UpdateValueinDB(("INSERT INTO t VALUES (" + k + ", " + n + ", 'again');").c_str())));
        results.push_back(AsResult(CreateTableinDB(("INSERT INTO missing_" + k + " VALUES (1);").c_str())));
        results.push_back(std::to_string(CountRowsinDB(("SELECT count(*) FROM t WHERE worker = " + k + ";").c_str())));
        results.push_back(CopyOf(locks.data, GetDATAfromDB,
                                 "SELECT body FROM t WHERE worker = " + k + " ORDER BY round DESC LIMIT 1;"));
        results.push_back(CopyOf(locks.dateTime, GetDateTimeOfDB,
                                 "SELECT group_concat(round, ',') FROM t WHERE worker = " + k + ";"));
    }
    return results;
}

TEST(ThreadsTest, OverlappingCallsGiveWhatTheSameCallsGiveOneAfterTheOther)
{
    constexpr int kWorkers = 6;
    constexpr int kRounds = 60;  // 10 calls a round: 3,600 calls in all
    TempFolder serialFolder;
    TempFolder concurrentFolder;
    FreshDatabase database;
    TextLocks locks;

    // The reference: every worker's calls, one worker after the other.
    std::vector<Results> serial;
    std::string serialDefault;
    {
        const UserFolderPlatform platform(serialFolder.path());
        serialDefault = platform.DefaultFolder();
        for (int key = 0; key < kWorkers; ++key) {
            serial.push_back(RunWorker(key, kRounds, serialDefault, locks));
        }
    }

    const UserFolderPlatform platform(concurrentFolder.path());
    const std::string concurrentDefault = platform.DefaultFolder();
    std::vector<Results> concurrent(kWorkers);
    std::vector<std::thread> threads;
    for (int key = 0; key < kWorkers; ++key) {
        threads.emplace_back([&, key] { concurrent[key] = RunWorker(key, kRounds, concurrentDefault, locks); });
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

// A text stays valid until the next call of the same function, whatever
// other functions other threads call meanwhile.
TEST(ThreadsTest, ATextStaysValidWhileOtherThreadsCallOtherFunctions)
{
    TempFolder temp;
    FreshDatabase database;
    ASSERT_TRUE(SetDBPath("texts.db"));
    ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
    ASSERT_TRUE(CreateTableinDB("CREATE TABLE t(x); INSERT INTO t VALUES ('kept');"));
    const char* data = GetDATAfromDB("SELECT x FROM t;");
    const std::string before = data;

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] {
            for (int call = 0; call < 100; ++call) {
                GetDateTimeOfDB("SELECT 'other';");
                CountRowsinDB("SELECT count(*) FROM t;");
                GetDBPath();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(before, "kept");
    EXPECT_STREQ(data, "kept");
}

#if !defined(_WIN32)
// A child forked while no call runs can use the library: the lock is free
// in it, and the location set before the fork is there.
TEST(ThreadsTest, AForkChildCallsTheLibrary)
{
    TempFolder temp;
    FreshDatabase database;
    ASSERT_TRUE(SetDBPath("fork.db"));
    ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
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
#endif

}  // namespace
}  // namespace quorvel::test
