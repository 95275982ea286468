// The library shares SQLite with its host: the host's own connections,
// threads and registered extensions survive the library's calls, and SQLite
// is shut down after a call only when nothing else uses it.
#include "support/LibraryTest.h"

#include <sqlite3.h>

#include <atomic>
#include <thread>

namespace quorvel::test {
namespace {

using SharedSqliteTest = LibraryTest;

// sqlite3_config succeeds only on a SQLite that is shut down.
bool SqliteIsShutDown()
{
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1) == SQLITE_OK;
}

TEST_F(SharedSqliteTest, SqliteIsShutDownAfterACallWhenTheLibraryIsItsOnlyUser)
{
    MakeThreeRowTable();
    EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 3);
    EXPECT_TRUE(SqliteIsShutDown());
    EXPECT_STREQ(GetDATAfromDB("SELECT 'again';"), "again");
    EXPECT_TRUE(SqliteIsShutDown());

    // With a connection of the host's open, SQLite stays initialised.
    sqlite3* host = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &host, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 3);
    EXPECT_FALSE(SqliteIsShutDown());
    EXPECT_EQ(sqlite3_exec(host, "CREATE TABLE h(x); INSERT INTO h VALUES (1);", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << "the host's connection still works";
    EXPECT_EQ(sqlite3_close(host), SQLITE_OK);
}

int hostFunctionRegistrations = 0;

void HostAnswer(sqlite3_context* context, int, sqlite3_value**)
{
    sqlite3_result_int(context, 42);
}

int RegisterHostAnswer(sqlite3* db, char**, const sqlite3_api_routines*)
{
    ++hostFunctionRegistrations;
    return sqlite3_create_function(db, "host_answer", 0, SQLITE_UTF8, nullptr, HostAnswer, nullptr, nullptr);
}

TEST_F(SharedSqliteTest, AnAutoExtensionOfTheHostSurvivesACall)
{
    MakeThreeRowTable();
    hostFunctionRegistrations = 0;
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(RegisterHostAnswer)), SQLITE_OK);
    EXPECT_EQ(CountRowsinDB("SELECT host_answer();"), 42);
    EXPECT_EQ(CountRowsinDB("SELECT host_answer();"), 42) << "the first call's close kept the extension";
    EXPECT_STREQ(GetDATAfromDB("SELECT host_answer();"), "42");
    EXPECT_EQ(hostFunctionRegistrations, 3);
    sqlite3_reset_auto_extension();
}

// One host thread keeps a connection of its own open and queries on it
// without pause, another holds a connection open and idle, while this
// thread makes library calls.  Shutting SQLite down under them would
// deadlock or break their connections.
TEST_F(SharedSqliteTest, HostThreadsWithTheirOwnConnectionsAreNotDisturbed)
{
    MakeThreeRowTable();
    const std::string hostPath = temp / "host.db";
    ASSERT_TRUE(Execute(hostPath, "CREATE TABLE h(x); INSERT INTO h VALUES (7);"));

    sqlite3* idle = nullptr;
    ASSERT_EQ(sqlite3_open_v2(hostPath.c_str(), &idle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);

    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    std::atomic<long> hostQueries{0};
    std::atomic<long> hostWrongResults{0};
    std::thread host([&] {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(hostPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            ++hostWrongResults;
            ready = true;
            sqlite3_close(db);
            return;
        }
        ready = true;
        while (!stop) {
            sqlite3_stmt* statement = nullptr;
            const bool right = sqlite3_prepare_v2(db, "SELECT x FROM h;", -1, &statement, nullptr) == SQLITE_OK &&
                               sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int(statement, 0) == 7 &&
                               sqlite3_step(statement) == SQLITE_DONE;
            sqlite3_finalize(statement);
            if (!right) {
                ++hostWrongResults;
            }
            ++hostQueries;
        }
        if (sqlite3_close(db) != SQLITE_OK) {
            ++hostWrongResults;
        }
    });
    while (!ready) {
        std::this_thread::yield();
    }

    constexpr int kCalls = 2000;
    int wrongResults = 0;
    for (int i = 0; i < kCalls; ++i) {
        const bool right = i % 2 == 0 ? CountRowsinDB("SELECT count(*) FROM t;") == 3
                                      : std::string(GetDATAfromDB("SELECT max(x) FROM t;")) == "3";
        wrongResults += right ? 0 : 1;
    }
    stop = true;
    host.join();

    EXPECT_EQ(wrongResults, 0);
    EXPECT_EQ(hostWrongResults, 0);
    EXPECT_GT(hostQueries, 0);
    // The idle connection still works.
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(idle, "SELECT x FROM h;", -1, &statement, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 7);
    sqlite3_finalize(statement);
    EXPECT_EQ(sqlite3_close(idle), SQLITE_OK);
}

}  // namespace
}  // namespace quorvel::test
