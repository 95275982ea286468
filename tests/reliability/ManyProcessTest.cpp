// Several host processes on one database file: concurrent writers and
// readers with the busy retry in force, and writers killed half-way.
//
// Settings (environment): QUORVEL_STRESS_WRITERS, QUORVEL_STRESS_INSERTS,
// QUORVEL_STRESS_KILLS, QUORVEL_STRESS_SECONDS (the time bound of a run).
#include "quorvel.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <signal.h>
#include <sstream>
#include <thread>

namespace quorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

// A setting from the environment: a positive number, or the fallback.
int Setting(const char* name, int fallback)
{
    // atoi gives 0 for text that does not start with a number, so unset, "abc", "0" and "-3" all
    // end in the fallback.
    const char* value = std::getenv(name);
    const int parsed = value != nullptr ? std::atoi(value) : 0;
    return parsed > 0 ? parsed : fallback;
}

// The key column carries no UNIQUE constraint on purpose of the checks: a key inserted twice shows
// up as two rows instead of as a refused insert.
constexpr char kSchema[] = "CREATE TABLE keys(key INTEGER NOT NULL, writer INTEGER NOT NULL);";

// The members depend on their order: path and dataHome are built from temp, so temp must be
// declared before them, and it is also destroyed after them.
class ManyProcessTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Execute(path, kSchema)); }

    // Callers space the first keys by count, so that no two writers share a key and a duplicate in
    // the table can only come from one insert stored twice.
    std::unique_ptr<ChildProcess> StartWriter(long long first, long long count)
    {
        return std::make_unique<ChildProcess>(QUORVEL_WORKER_FILE, std::vector<std::string>{
            "writer", temp.path(), "shared.db", std::to_string(first), std::to_string(count)});
    }

    std::unique_ptr<ChildProcess> StartReader()
    {
        return std::make_unique<ChildProcess>(QUORVEL_WORKER_FILE, std::vector<std::string>{"reader", temp.path(), "shared.db"});
    }

    // Every key of the table, in order (duplicates kept).
    std::vector<long long> StoredKeys()
    {
        // The inner query sorts, the outer one joins the keys into one text. "1 2 2" is read back
        // as 1, 2, 2, and an empty text gives an empty list.
        const std::string list = PeekText(path, "SELECT group_concat(key, ' ') FROM (SELECT key FROM keys ORDER BY key);");
        std::vector<long long> keys;
        std::istringstream in(list);
        for (long long key; in >> key;) {
            keys.push_back(key);
        }
        return keys;
    }

    // One point in time for the whole test, taken when the fixture is built; the waits on the
    // children share it rather than getting a full allowance each.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(Setting("QUORVEL_STRESS_SECONDS", 240));
    TempFolder temp;
    std::string path = temp / "shared.db";
    // Inherited by the workers: no process writes to the user's own folder.
    ScopedEnv dataHome{"XDG_DATA_HOME", temp / "data"};
    FreshDatabase database;
};

// Each writer gets a key range of its own; with the defaults, writer 2 starts at 200 with a count
// of 100. What the writers acknowledged is then compared with what the table holds.
TEST_F(ManyProcessTest, ConcurrentWritersLoseAndDoubleNothing)
{
    const int writers = Setting("QUORVEL_STRESS_WRITERS", 8);
    const int inserts = Setting("QUORVEL_STRESS_INSERTS", 100);

    std::vector<std::unique_ptr<ChildProcess>> readers;
    // The readers start before the writers and are stopped only after the last writer was waited
    // for, so their counting spans the writing.
    readers.push_back(StartReader());
    readers.push_back(StartReader());
    std::vector<std::unique_ptr<ChildProcess>> running;
    for (int w = 0; w < writers; ++w) {
        running.push_back(StartWriter(static_cast<long long>(w) * inserts, inserts));
    }

    std::vector<long long> expected;
    std::vector<std::vector<long long>> callEnds(static_cast<size_t>(writers));
    long long longestCall = 0;
    for (int w = 0; w < writers; ++w) {
        EXPECT_EQ(running[w]->Wait(deadline), 0) << "writer " << w << " had a call return false or ran out of time";
        const std::vector<std::vector<long long>> acked = running[w]->OutputRows();
        EXPECT_EQ(acked.size(), static_cast<size_t>(inserts)) << "writer " << w;
        for (const std::vector<long long>& row : acked) {
            // Fatal rather than an EXPECT, since the next lines index all three columns.
            ASSERT_EQ(row.size(), 3u) << "key, end and duration";
            expected.push_back(row[0]);
            callEnds[static_cast<size_t>(w)].push_back(row[1]);
            longestCall = std::max(longestCall, row[2]);
        }
    }
    // How evenly the waiting shares the file out: the inserts each writer
    // had made when the quickest one finished.
    long long firstFinish = std::numeric_limits<long long>::max();
    // The largest end of a writer is its finish, and the smallest finish wins. Ends of 10, 20, 30
    // and of 15, 40, 50 give 30, by which time the writers had made 3 and 1 inserts. A writer
    // without rows is passed over, as max_element has nothing to point to there.
    for (const auto& ends : callEnds) {
        if (!ends.empty()) {
            firstFinish = std::min(firstFinish, *std::max_element(ends.begin(), ends.end()));
        }
    }
    long long fewest = std::numeric_limits<long long>::max();
    long long most = 0;
    for (const auto& ends : callEnds) {
        const long long done = std::count_if(ends.begin(), ends.end(), [&](long long end) { return end <= firstFinish; });
        fewest = std::min(fewest, done);
        most = std::max(most, done);
    }
    RecordProperty("longest_call_ms", std::to_string(longestCall / 1000));
    RecordProperty("inserts_by_first_finish_fewest", std::to_string(fewest));
    RecordProperty("inserts_by_first_finish_most", std::to_string(most));
    long long readerRounds = 0;
    for (auto& reader : readers) {
        // The input has to be closed before the wait, which otherwise has no signal for the reader
        // to stop on.
        reader->CloseInput();
        EXPECT_EQ(reader->Wait(deadline), 0) << "a reader saw the count go down";
        const long long rounds = std::atoll(reader->Output().c_str());
        EXPECT_GT(rounds, 0) << "a reader made no round";
        readerRounds += rounds;
    }
    RecordProperty("writers", writers);
    RecordProperty("inserts_per_writer", inserts);
    RecordProperty("reader_rounds", std::to_string(readerRounds));

    // The acknowledgements were gathered writer by writer, while StoredKeys sorts by key. Both
    // lists keep duplicates, so a missing, doubled or unacknowledged key makes them differ.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(StoredKeys(), expected) << "every acknowledged key is stored exactly once";
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM keys;"), static_cast<std::int64_t>(writers) * inserts);
}

TEST_F(ManyProcessTest, KilledWritersLeaveEveryAcknowledgedChangeAndASoundFile)
{
    const int kills = Setting("QUORVEL_STRESS_KILLS", 50);
    constexpr int kConcurrent = 4;
    constexpr long long kRange = 1000000;  // keys per writer; a writer never finishes its range

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pauseMs(5, 120);
    std::uniform_int_distribution<int> pick(0, kConcurrent - 1);

    // Counts up and is never reused, so a replacement gets fresh keys: the first four writers
    // start at 0, 1000000, 2000000 and 3000000, the first replacement at 4000000.
    long long nextRange = 0;
    std::vector<std::unique_ptr<ChildProcess>> running;
    for (int w = 0; w < kConcurrent; ++w) {
        running.push_back(StartWriter(nextRange++ * kRange, kRange));
    }

    std::set<long long> acknowledged;
    int killed = 0;
    int killedMidWay = 0;
    while (killed < kills && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
        // A reference to the slot, so that the assignment at the end of the round puts the new
        // writer in the dead one's place. That drops the old ChildProcess, hence its output is
        // read first.
        auto& victim = running[static_cast<size_t>(pick(random))];
        victim->Kill();
        const int status = victim->Wait(deadline);
        // A child ended by a signal is expected as 128 plus the signal number, here 128 + 9 = 137.
        EXPECT_EQ(status, 128 + SIGKILL) << "a writer ended by itself: " << status;
        const std::vector<long long> acked = victim->OutputNumbers();
        acknowledged.insert(acked.begin(), acked.end());
        killedMidWay += acked.empty() ? 0 : 1;
        ++killed;
        victim = StartWriter(nextRange++ * kRange, kRange);
    }
    // These last writers do not count towards killed, but each may also leave one commit untold,
    // which is why the bound below adds kConcurrent to kills: 54 with the defaults.
    for (auto& writer : running) {
        writer->Kill();
        writer->Wait(deadline);
        const std::vector<long long> acked = writer->OutputNumbers();
        acknowledged.insert(acked.begin(), acked.end());
    }
    ASSERT_EQ(killed, kills) << "ran out of time";
    EXPECT_GT(killedMidWay, 0) << "no writer got as far as a change before it was killed";
    RecordProperty("kills", killed);
    RecordProperty("acknowledged_changes", std::to_string(acknowledged.size()));

    EXPECT_EQ(PeekText(path, "PRAGMA integrity_check;"), "ok");
    const std::vector<long long> stored = StoredKeys();
    // The set drops duplicates, so a smaller size than the list's betrays one; it also gives
    // std::includes the sorted range it needs.
    const std::set<long long> storedSet(stored.begin(), stored.end());
    EXPECT_EQ(storedSet.size(), stored.size()) << "a key was stored twice";
    EXPECT_TRUE(std::includes(storedSet.begin(), storedSet.end(), acknowledged.begin(), acknowledged.end()))
        << "an acknowledged change is missing";
    // A killed call may have committed without telling: at most one per kill.
    EXPECT_LE(stored.size(), acknowledged.size() + static_cast<size_t>(kills + kConcurrent));
    // Both sizes are made signed before the subtraction, so that fewer stored than acknowledged
    // keys gives a negative number instead of wrapping round.
    RecordProperty("stored_unacknowledged",
                   std::to_string(static_cast<long long>(stored.size()) - static_cast<long long>(acknowledged.size())));

    // The next host on the file works.
    ASSERT_TRUE(SetDBPath("shared.db"));
    ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
    // Key -1 lies outside the writers' ranges, which start at 0.
    EXPECT_TRUE(UpdateValueinDB("INSERT INTO keys VALUES (-1, 0);"));
    EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM keys;"), static_cast<std::int64_t>(stored.size()) + 1);
}

}  // namespace
}  // namespace quorvel::test
