// The library shares SQLite with its host (the system libsqlite3, or the
// sqlite3.dll the process loads): a data call never shuts SQLite down, so the
// host's connections, threads and auto-extensions survive any number of
// calls, whether or not SQLite keeps memory statistics.  The CTest test
// shared_sqlite_with_memory_statistics_off runs this suite once more on a
// SQLite built with SQLITE_DEFAULT_MEMSTATUS=0, where sqlite3_memory_used()
// is always 0 and tells nothing about who uses SQLite.
#include "support/LibraryTest.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace quorvel::test {
namespace {

using SharedSqliteTest = LibraryTest;

// Whether sqlite3_memory_used() counts what SQLite allocates.
bool MemoryStatisticsOn()
{
    const sqlite3_int64 before = sqlite3_memory_used();
    void* block = sqlite3_malloc(4096);
    const bool counted = sqlite3_memory_used() > before;
    sqlite3_free(block);
    return counted;
}

TEST_F(SharedSqliteTest, RunsOnTheSqliteItWasStartedFor)
{
    if (std::getenv("QUORVEL_EXPECT_MEMSTATUS_OFF") == nullptr) {
        GTEST_SKIP() << "run on the SQLite of the build; the memory-statistics-off run sets "
                        "QUORVEL_EXPECT_MEMSTATUS_OFF";
    }
    EXPECT_TRUE(sqlite3_compileoption_used("DEFAULT_MEMSTATUS=0")) << "running on SQLite " << sqlite3_libversion();
    EXPECT_FALSE(MemoryStatisticsOn());
}

// sqlite3_config with an option that changes nothing (SQLITE_CONFIG_SMALL_MALLOC
// is off by default): SQLITE_OK when SQLite is shut down, SQLITE_MISUSE while
// it is initialised.
int ConfigureSqlite()
{
    return sqlite3_config(SQLITE_CONFIG_SMALL_MALLOC, 0);
}

TEST_F(SharedSqliteTest, ACallLeavesSqliteInitialisedAndTheHostMayShutItDown)
{
    MakeThreeRowTable();
    EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 3);
    EXPECT_EQ(ConfigureSqlite(), SQLITE_MISUSE) << "a call shut SQLite down";
    EXPECT_STREQ(GetDATAfromDB("SELECT 'again';"), "again");
    EXPECT_EQ(ConfigureSqlite(), SQLITE_MISUSE) << "a call shut SQLite down";

    // A host that wants to configure SQLite shuts it down itself; no
    // connection of ours is left in the way (in keep-open mode once the
    // host has let the kept ones go), and calls go on afterwards.
    CloseKeptConnections();
    sqlite3_shutdown();
    EXPECT_EQ(ConfigureSqlite(), SQLITE_OK);
    EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 3);
    EXPECT_EQ(ConfigureSqlite(), SQLITE_MISUSE);
}

std::atomic<int> hostExtensionRuns{0};

void HostAnswer(sqlite3_context* context, int, sqlite3_value**)
{
    sqlite3_result_int(context, 42);
}

int RegisterHostAnswer(sqlite3* db, char**, const sqlite3_api_routines*)
{
    ++hostExtensionRuns;
    return sqlite3_create_function(db, "host_answer", 0, SQLITE_UTF8, nullptr, HostAnswer, nullptr, nullptr);
}

// The one integer the query gives, or -1 when it fails or gives another shape.
int QueryInt(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    int value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        value = sqlite3_column_int(statement, 0);
        if (sqlite3_step(statement) != SQLITE_DONE) {
            value = -1;
        }
    }
    sqlite3_finalize(statement);
    return value;
}

// A host that uses SQLite itself: it registered an auto-extension, holds a
// connection open and idle, and queries without pause from a thread of its
// own, while this thread makes hundreds of library calls.  Shutting SQLite
// down under it drops the auto-extension and breaks the connections in use.
TEST_F(SharedSqliteTest, AHostsExtensionConnectionAndThreadSurviveHundredsOfCalls)
{
    MakeThreeRowTable();
    const std::string hostPath = temp / "host.db";
    ASSERT_TRUE(Execute(hostPath, "CREATE TABLE h(x); INSERT INTO h VALUES (7);"));
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(RegisterHostAnswer)), SQLITE_OK);
    CloseKeptConnections();  // the next call opens a connection that has it

    sqlite3* held = nullptr;
    ASSERT_EQ(sqlite3_open_v2(hostPath.c_str(), &held, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);

    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    std::atomic<long> hostQueries{0};
    std::atomic<long> hostFailures{0};
    // The thread opens a new connection now and then, as a host's worker
    // that opens one per job does.
    std::thread host([&] {
        sqlite3* db = nullptr;
        for (long i = 0; !stop || i == 0; ++i) {
            if (i % 16 == 0) {
                hostFailures += sqlite3_close(db) == SQLITE_OK ? 0 : 1;
                db = nullptr;
                const int opened = sqlite3_open_v2(hostPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
                hostFailures += opened == SQLITE_OK ? 0 : 1;
                ready = true;
            }
            hostFailures += QueryInt(db, "SELECT x + host_answer() FROM h;") == 49 ? 0 : 1;
            ++hostQueries;
        }
        hostFailures += sqlite3_close(db) == SQLITE_OK ? 0 : 1;
    });
    while (!ready) {
        std::this_thread::yield();
    }

    constexpr int kCalls = 600;
    int wrongResults = 0;
    for (int i = 0; i < kCalls; ++i) {
        bool right = false;
        switch (i % 3) {
        case 0: right = CountRowsinDB("SELECT count(*) FROM t;") == 3; break;
        case 1: right = std::string(GetDATAfromDB("SELECT max(x) FROM t;")) == "3"; break;
        default: right = CountRowsinDB("SELECT host_answer();") == 42; break;  // our connections get it too
        }
        wrongResults += right ? 0 : 1;
    }
    stop = true;
    host.join();

    EXPECT_EQ(wrongResults, 0);
    EXPECT_EQ(hostFailures, 0);
    EXPECT_GT(hostQueries, 0);
    EXPECT_EQ(QueryInt(held, "SELECT x FROM h;"), 7) << "the held connection answers";
    EXPECT_EQ(sqlite3_close(held), SQLITE_OK);

    const int runsBefore = hostExtensionRuns;
    sqlite3* fresh = nullptr;
    ASSERT_EQ(sqlite3_open_v2(hostPath.c_str(), &fresh, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(hostExtensionRuns, runsBefore + 1) << "the auto-extension runs on a new host connection";
    EXPECT_EQ(QueryInt(fresh, "SELECT host_answer();"), 42);
    EXPECT_EQ(sqlite3_close(fresh), SQLITE_OK);
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(RegisterHostAnswer));
}

}  // namespace
}  // namespace quorvel::test
