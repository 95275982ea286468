// What a failing disk, a full disk and a power loss do to the library's
// promise: a true result means the change is in the file, a false one that
// it is not, the file stays sound and the next call works.  The faults come
// from test VFSes in the manner of SQLite's own I/O-error and crash tests.
#include "quorvel.h"
#include "reliability/TestVfs.h"
#include "support/LibraryTest.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <variant>

namespace quorvel::test {
namespace {

using Result = std::variant<bool, std::int64_t, std::string>;

// Where a call's change stands in the file.
enum class Change { Applied, Absent, Broken };

const char* Show(Change change)
{
    return change == Change::Applied ? "applied" : change == Change::Absent ? "absent" : "partly applied";
}

// The two get_if tests leave the string as the only alternative, so the last std::get cannot
// throw. Text is quoted so that an empty answer shows up as "" in a failure message.
std::string Show(const Result& result)
{
    if (const bool* b = std::get_if<bool>(&result)) {
        return *b ? "true" : "false";
    }
    if (const std::int64_t* n = std::get_if<std::int64_t>(&result)) {
        return std::to_string(*n);
    }
    return "\"" + std::get<std::string>(result) + "\"";
}

// The callers pass two conditions that exclude each other; when neither holds, the change is
// Broken. A many-row update that stopped after 120 rows gives a sum of 120, neither 300 nor 0, and
// so counts as partly applied.
Change Either(bool applied, bool absent)
{
    return applied ? Change::Applied : absent ? Change::Absent : Change::Broken;
}

// A table of 300 rows of 300 bytes; n starts at 0 everywhere.
constexpr char kTemplate[] =
    "CREATE TABLE t(k INTEGER PRIMARY KEY, n INTEGER NOT NULL, v BLOB);"
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300)"
    "  INSERT INTO t SELECT i, 0, randomblob(300) FROM c;";

// normal and failure have to differ, or the fault test could not tell an answer from a failure.
// change may be empty only where changes is false, since calling an empty std::function throws.
struct CallCase {
    const char* what;
    std::function<Result()> call;
    Result normal;   // the result when nothing fails
    Result failure;  // the failure value
    // Where the call's change stands; a query changes nothing, so it is
    // Applied when the data is as it was.
    std::function<Change(const std::string& path)> change;
    bool changes;  // does the call change the file?
};

// The expected answers follow from the template: keys 1 to 300 give a count and a maximum of 300,
// and 300 blobs of 300 bytes give a length of 90000. A change to the template has to be carried
// over here and into the checks of the changes.
const CallCase kCalls[] = {
    {"one-row insert", [] { return Result(UpdateValueinDB("INSERT INTO t VALUES (1000, 0, randomblob(300));")); },
     true, false,
     [](const std::string& p) {
         // Key 1000 lies outside the template's 1 to 300, so the count is 0 before the insert and
         // 1 after it.
         const auto rows = PeekValue(p, "SELECT count(*) FROM t WHERE k = 1000;");
         return Either(rows == 1, rows == 0);
     },
     true},
    {"many-row update", [] { return Result(UpdateValueinDB("UPDATE t SET n = n + 1, v = randomblob(300);")); },
     true, false,
     [](const std::string& p) {
         // Each row goes from n = 0 to n = 1, so the sum counts the rows that were updated: 300
         // for all, 0 for none.
         const auto sum = PeekValue(p, "SELECT sum(n) FROM t;");
         return Either(sum == 300, sum == 0);
     },
     true},
    {"script with a transaction",
     [] {
         return Result(CreateTableinDB("BEGIN; INSERT INTO t VALUES (2000, 0, randomblob(300));"
                                       "UPDATE t SET n = n + 1 WHERE k <= 100; COMMIT;"));
     },
     true, false,
     [](const std::string& p) {
         // Both halves of the transaction must agree. The new row brings n = 0 and its key is
         // above 100, so the sum of 100 comes from the update alone; a row without that sum, or
         // the sum without the row, is Broken.
         const auto row = PeekValue(p, "SELECT count(*) FROM t WHERE k = 2000;");
         const auto sum = PeekValue(p, "SELECT sum(n) FROM t;");
         return Either(row == 1 && sum == 100, row == 0 && sum == 0);
     },
     true},
    {"script creating a table", [] { return Result(CreateTableinDB("CREATE TABLE u(x INTEGER PRIMARY KEY, y TEXT);")); },
     true, false,
     [](const std::string& p) {
         const auto tables = PeekValue(p, "SELECT count(*) FROM sqlite_master WHERE name = 'u';");
         return Either(tables == 1, tables == 0);
     },
     true},
    {"count query", [] { return Result(CountRowsinDB("SELECT count(*) FROM t;")); }, std::int64_t{300},
     std::int64_t{0}, nullptr, false},
    {"date-time query", [] { return Result(std::string(GetDateTimeOfDB("SELECT max(k) FROM t;"))); },
     std::string("300"), std::string(""), nullptr, false},
    {"data query", [] { return Result(std::string(GetDATAfromDB("SELECT sum(length(v)) FROM t;"))); },
     std::string("90000"), std::string(""), nullptr, false},
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- I/O error at every point ---------------------------------------------------

struct JournalMode {
    const char* what;
    const char* pragma;
    // Decides whether the fault test accepts a change that is in the file although its call
    // returned false after a failed sync.
    bool wal;
};

void PrintTo(const JournalMode& mode, std::ostream* out)
{
    *out << mode.what;
}

const JournalMode kModes[] = {{"rollback journal", "PRAGMA journal_mode = DELETE;", false},
                              {"WAL", "PRAGMA journal_mode = WAL;", true}};

// The 300-row file in the journal mode of the case, made once and put back
// as it was before each fault or crash point.
class TemplateFileTest : public LibraryTest, public testing::WithParamInterface<JournalMode> {
protected:
    // The journal mode is set before the image is taken because WAL mode is recorded in the
    // database file itself, so each restored copy opens in it again. Only the main file is kept,
    // so the whole table must have reached it, and not just a -wal file, when it is read.
    void SetUp() override
    {
        path = temp / "app.db";
        ASSERT_TRUE(Execute(path, GetParam().pragma));
        ASSERT_TRUE(Execute(path, kTemplate));
        image = ReadAll(path);
        UseFile();
    }

    // The side files go together with the database (the empty suffix). A journal or log left by
    // the previous fault point could otherwise be applied to the fresh image and spoil it. Most
    // points leave no side files, so a failed remove is ignored.
    void Restore()
    {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            std::remove((path + suffix).c_str());
        }
        WriteFile(path, image);
    }

    std::string path;
    std::string image;
};

class IoErrorTest : public TemplateFileTest {
protected:
    void SetUp() override
    {
        TemplateFileTest::SetUp();
        // SQLite reporting a busy database for a failed disk would make a
        // call wait for ever: after a few pauses the faults stop, and the
        // test says how often that happened.
        platform.onPause = [this](int) {
            // The first three pauses leave the fault armed and the fourth disarms it, so a call
            // that is retrying can finish. The test uses the same limit of 3 when it counts the
            // calls that had to be rescued.
            if (++pausesThisCall > 3) {
                vfs.Disarm();
            }
        };
    }

    FaultVfs vfs;
    // Has to go back to 0 before each call; otherwise pauses of earlier calls would add up and
    // disarm a later fault too soon.
    int pausesThisCall = 0;
};

// Each call is run with each kind of fault at operation 1, 2, 3 and so on, from a restored file,
// until k is past the last operation the call makes. A call with 40 operations is thus run 41
// times, the last time without a fault. What the file then holds, not the result alone, decides
// whether the result was truthful.
TEST_P(IoErrorTest, EveryFailedOperationGivesATruthfulResultAndASoundFile)
{
    const bool wal = GetParam().wal;
    struct FaultKind {
        const char* what;
        FaultVfs::Fault fault;
        bool full;
    };
    // A full disk is a persistent fault with the full flag set: it starts at operation k and does
    // not go away by itself during the call.
    const FaultKind kinds[] = {{"transient", FaultVfs::Fault::Transient, false},
                               {"persistent", FaultVfs::Fault::Persistent, false},
                               {"disk full", FaultVfs::Fault::Persistent, true}};
    long long points = 0;
    long long failureValues = 0;
    long long unknownAfterFailedSync = 0;
    long long waitedOnFault = 0;
    // Taken once before the first fault, so a descriptor leaked at one point also shows at the
    // points after it.
    const int descriptors = OpenDescriptors();

    for (const CallCase& c : kCalls) {
        for (const FaultKind& kind : kinds) {
            for (std::int64_t k = 1;; ++k) {
                Restore();
                pausesThisCall = 0;
                // The VFS is registered before the call so that the files the call opens go
                // through it, and stays registered until the kept connections are closed, as their
                // files still belong to it.
                vfs.Register();
                vfs.Arm(k, kind.fault, kind.full);
                Result result;
                CaptureStandardError([&] { result = c.call(); });
                // This and failedSync are read before the kept connections are closed, so that
                // they describe the call alone and not the file operations of the closing.
                const bool reached = vfs.Operations() >= k;
                const bool failedSync = vfs.Failed() && vfs.FirstFailure() == FileOperation::Sync;
                // The fault is lifted first, so that closing the kept connections and the checks
                // of the file below do not run into it.
                vfs.Disarm();
                CloseKeptConnections();  // through this VFS, in keep-open mode
                vfs.Unregister();
                const std::string where = std::string(c.what) + ", " + kind.what + " fault at operation " +
                                          std::to_string(k) + ": " + Show(result);

                EXPECT_EQ(vfs.OpenFiles(), 0) << "a file left open, " << where;
                EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor left open, " << where;
                waitedOnFault += pausesThisCall > 3 ? 1 : 0;

                // A reached fault does not have to make the call fail: SQLite can get over some
                // failed operations. The normal answer is then accepted, provided the change is in
                // the file.
                const bool normal = result == c.normal;
                EXPECT_TRUE(normal || result == c.failure) << "neither the answer nor the failure value, " << where;
                // With fewer than k operations no fault came up, so the failure value would have
                // no cause.
                if (!reached) {
                    EXPECT_TRUE(normal) << "nothing failed, " << where;
                }
                EXPECT_EQ(PeekText(path, "PRAGMA integrity_check;"), "ok") << where;
                // A true result needs its change, and a false one needs the file without it. The
                // one exception is WAL mode with a sync as the first failure: the commit may
                // already be written to the log by then, so a later reader can find it although
                // the call had to report failure.
                if (c.changes) {
                    const Change change = c.change(path);
                    if (normal) {
                        EXPECT_EQ(change, Change::Applied) << "a true result without its change, " << where;
                    } else if (wal && failedSync && change == Change::Applied) {
                        ++unknownAfterFailedSync;  // SQLite itself cannot know
                    } else {
                        EXPECT_EQ(change, Change::Absent) << Show(change) << " after a false result, " << where;
                    }
                } else {
                    // A query must leave the 300 rows of the template, whatever failed while it
                    // ran.
                    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM t;"), 300) << where;
                }
                // The next call, with the disk well again, works.
                EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), PeekValue(path, "SELECT count(*) FROM t;")) << where;

                failureValues += normal ? 0 : 1;
                // The loop ends only here, after the checks, so the run without a fault is checked
                // as well; it is not counted as a fault point.
                if (!reached) {
                    break;
                }
                ++points;
            }
        }
    }
    // These counts go to the test report only; none of them makes the test fail.
    RecordProperty("fault_points", std::to_string(points));
    RecordProperty("failure_values", std::to_string(failureValues));
    RecordProperty("false_but_committed_after_failed_wal_sync", std::to_string(unknownAfterFailedSync));
    RecordProperty("calls_that_waited_on_a_fault", std::to_string(waitedOnFault));
}

INSTANTIATE_TEST_SUITE_P(Modes, IoErrorTest, testing::ValuesIn(kModes), NameFromWhat());

// ---- A full disk --------------------------------------------------------------------

// A small file system of the test's own, when it may mount one.
class SmallFileSystem {
public:
    // Mounting usually needs privileges, so a failure is kept for the caller to ask about and does
    // not throw. errno is saved right after mount, before the string assignment could change it.
    SmallFileSystem(const std::string& folder, const char* size)
    {
        mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, (std::string("size=") + size).c_str()) == 0;
        error_ = errno;
        folder_ = folder;
    }
    // MNT_DETACH takes the folder out of the tree even while a file in it is still open, where a
    // plain unmount would fail as busy.
    ~SmallFileSystem()
    {
        if (mounted_) {
            umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    // A copy would unmount the same folder a second time in its destructor.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    std::string folder_;
    bool mounted_ = false;
    int error_ = 0;
};

using FullDiskTest = LibraryTest;

// Fills a 256 KiB disk row by row until an insert returns false, then checks that exactly the
// acknowledged rows are there, that queries still work and that an insert succeeds once there is
// room again. Without the right to mount, a VFS with the same limit takes the place of the tmpfs.
TEST_F(FullDiskTest, InsertsUntilTheDiskIsFullKeepEveryAcknowledgedRow)
{
    const std::string disk = temp / "disk";
    ASSERT_TRUE(CreateFolderForTest(disk));
    // The same size as the "256k" given to the mount, 262144 bytes, so that both variants fill up
    // at a similar point.
    constexpr std::int64_t kSpace = 256 * 1024;
    SmallFileSystem fileSystem(disk, "256k");
    FaultVfs vfs;
    if (fileSystem.mounted()) {
        RecordProperty("full_disk", "a 256 KiB tmpfs");
    } else {
        std::fprintf(stderr, "cannot mount a small tmpfs here (%s): SQLITE_FULL from a test VFS stands in\n",
                     std::strerror(fileSystem.error()));
        RecordProperty("full_disk", "a test VFS refusing writes past 256 KiB");
        vfs.LimitSpace(disk, kSpace);
    }
    // Runs one library call, with the VFS registered around it only when it replaces the tmpfs.
    // Unregister is called in both cases, so it has to accept a VFS that was not registered.
    const auto registered = [&](auto call) {
        if (!fileSystem.mounted()) {
            vfs.Register();
        }
        auto result = call();
        vfs.Unregister();
        return result;
    };

    // Room to free once the disk is full.
    WriteFile(disk + "/ballast", std::string(64 * 1024, 'b'));
    ASSERT_TRUE(SetDBPath("full.db"));
    ASSERT_TRUE(SetCustomPath(disk.c_str()));
    ASSERT_TRUE(registered([] { return CreateTableinDB("CREATE TABLE r(k INTEGER PRIMARY KEY, v BLOB);"); }));

    std::int64_t acknowledged = 0;
    bool full = false;
    // Keys rise by one and the loop stops at the first false, so acknowledged is both the last key
    // and the number of rows. The bound of 2000 only ends a run that never fills: that many
    // 1000-byte blobs need about 2 MB.
    for (std::int64_t key = 1; key <= 2000 && !full; ++key) {
        // Every other insert with RETURNING, whose change is committed only
        // as the statement ends: true must mean the row is there for both.
        const std::string sql = "INSERT INTO r VALUES (" + std::to_string(key) + ", randomblob(1000))" +
                                (key % 2 == 1 ? " RETURNING k;" : ";");
        if (registered([&] { return UpdateValueinDB(sql.c_str()); })) {
            acknowledged = key;
        } else {
            full = true;
        }
    }
    ASSERT_TRUE(full) << "the disk never filled";
    EXPECT_GT(acknowledged, 0);
    RecordProperty("rows_before_full", std::to_string(acknowledged));

    const std::string path = disk + "/full.db";
    EXPECT_EQ(PeekText(path, "PRAGMA integrity_check;"), "ok");
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM r;"), acknowledged) << "every row whose call returned true, no other";
    // Together with the count this rules out gaps: if insert 180 is the one refused, there must be
    // 179 rows and the highest key must be 179.
    EXPECT_EQ(PeekValue(path, "SELECT max(k) FROM r;"), acknowledged);
    EXPECT_EQ(registered([] { return CountRowsinDB("SELECT count(*) FROM r;"); }), acknowledged) << "queries work";
    EXPECT_EQ(registered([] { return std::string(GetDATAfromDB("SELECT max(k) FROM r;")); }),
              std::to_string(acknowledged));

    // Space freed: the next insert succeeds.
    ASSERT_EQ(std::remove((disk + "/ballast").c_str()), 0);
    // The VFS gets the ballast's 64 KiB as a higher limit, 320 KiB in all.
    if (!fileSystem.mounted()) {
        vfs.LimitSpace(disk, kSpace + 64 * 1024);
    }
    // Key -1 cannot clash with the rows inserted above, so a false result here can only come from
    // the disk or the library.
    EXPECT_TRUE(registered([] { return UpdateValueinDB("INSERT INTO r VALUES (-1, randomblob(1000));"); }));
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM r;"), acknowledged + 1);
}

// ---- Power loss at every write --------------------------------------------------------

// The calls a crashed host was making, in order, and where each one's
// change stands.
struct SeriesCall {
    std::function<bool()> call;
    std::function<Change(const std::string& path)> change;
};

// Each call changes rows or a table that the others leave alone, and each check looks at those
// only. So the state of one call can be judged whichever of the others took effect.
const SeriesCall kSeries[] = {
    {[] { return UpdateValueinDB("INSERT INTO t VALUES (1000, 0, randomblob(300));"); },
     [](const std::string& p) {
         const auto rows = PeekValue(p, "SELECT count(*) FROM t WHERE k = 1000;");
         return Either(rows == 1, rows == 0);
     }},
    {[] {
         return CreateTableinDB("BEGIN; INSERT INTO t VALUES (2000, 0, randomblob(300));"
                                "INSERT INTO t VALUES (2001, 0, randomblob(300));"
                                "UPDATE t SET n = n + 1 WHERE k <= 100; COMMIT;");
     },
     [](const std::string& p) {
         // Whole means both new rows and 100 updated ones. One row of the two, or the rows without
         // the update, is Broken.
         const auto rows = PeekValue(p, "SELECT count(*) FROM t WHERE k IN (2000, 2001);");
         const auto sum = PeekValue(p, "SELECT sum(n) FROM t WHERE k <= 100;");
         return Either(rows == 2 && sum == 100, rows == 0 && sum == 0);
     }},
    {[] { return UpdateValueinDB("UPDATE t SET n = n + 10, v = randomblob(300) WHERE k > 100 AND k <= 300;"); },
     [](const std::string& p) {
         // Keys 101 to 300 are 200 rows, each raised by 10, hence 2000. The bounds keep out the
         // first 100 rows and the rows added by the earlier calls.
         const auto sum = PeekValue(p, "SELECT sum(n) FROM t WHERE k > 100 AND k <= 300;");
         return Either(sum == 2000, sum == 0);
     }},
    {[] { return CreateTableinDB("CREATE TABLE u(x);"); },
     [](const std::string& p) {
         const auto tables = PeekValue(p, "SELECT count(*) FROM sqlite_master WHERE name = 'u';");
         return Either(tables == 1, tables == 0);
     }},
};
constexpr int kSeriesLength = static_cast<int>(sizeof(kSeries) / sizeof(kSeries[0]));
// The child's exit status at a simulated crash. It must differ from 0, a finished series, and from
// 3, a failed write to the pipe.
constexpr int kCrashed = 77;

class PowerLossTest : public TemplateFileTest {
protected:
    struct Run {
        // Stays -1 when no child was started, which matches neither status the test expects.
        int status = -1;
        std::vector<int> acknowledged;  // the calls that returned true
        // The sum over the calls that returned; an interrupted call sends no count.
        std::int64_t writesAndSyncs = 0;
    };

    // Makes the series in a child process that loses power at write or sync
    // k (0: never) and tells, through a pipe, each call that returned true.
    Run RunSeries(std::int64_t k, unsigned seed)
    {
        int channel[2];
        if (pipe(channel) != 0) {
            ADD_FAILURE() << "no pipe";
            return {};
        }
        // Output still buffered here would be copied into the child and could be printed twice.
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            close(channel[0]);
            CrashVfs vfs;
            for (int i = 0; i < kSeriesLength; ++i) {
                vfs.Register();
                // k counts within the present call. With k = 10 and a first call of 6 operations,
                // the second call crashes at its 4th. The remainder cannot drop to 0, which would
                // mean no crash, because a call that reaches operation k does not return.
                vfs.CrashAt(k, seed, kCrashed);
                const bool result = kSeries[i].call();
                const std::int64_t count = vfs.WritesAndSyncs();
                vfs.Unregister();
                // The line is sent only once the call has returned, so a crash inside a call
                // leaves no line for it. It goes straight to the pipe, as _exit would drop text
                // held in a stdio buffer.
                const std::string line = std::to_string(i) + " " + (result ? "1" : "0") + " " + std::to_string(count) + "\n";
                if (write(channel[1], line.data(), line.size()) < 0) {
                    _exit(3);
                }
                // No crash yet: the crash point lies in a later call.
                k = k == 0 ? 0 : k - count;
            }
            // _exit skips the destructors and exit handlers inherited from the test program, which
            // belong to the parent.
            _exit(0);
        }
        // As long as the parent holds the writing end itself, read would not report the end of the
        // data and the loop below would hang.
        close(channel[1]);
        std::string output;
        char buffer[256];
        for (ssize_t got; (got = read(channel[0], buffer, sizeof(buffer))) > 0;) {
            output.append(buffer, static_cast<size_t>(got));
        }
        close(channel[0]);
        int status = 0;
        // Waiting comes after reading, so a child with a full pipe cannot block while the parent
        // waits for it.
        waitpid(child, &status, 0);
        Run run;
        // Death by a signal becomes 128 plus its number, 139 for signal 11, so a real crash is not
        // mistaken for the simulated one.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::istringstream lines(output);
        // A line such as "0 1 12" says that call 0 returned true after 12 writes and syncs.
        for (int index, result; lines >> index >> result;) {
            std::int64_t count = 0;
            lines >> count;
            run.writesAndSyncs += count;
            if (result == 1) {
                run.acknowledged.push_back(index);
            }
        }
        return run;
    }
};

// A dry run without a crash counts the writes and syncs of the series, and each of them then
// becomes a crash point, once per seed. After each crash the library opens what is left, and each
// call's change is compared with how far the child got.
TEST_P(PowerLossTest, EveryAcknowledgedChangeSurvivesAndTheInterruptedOneIsWholeOrAbsent)
{
    Restore();
    const Run dry = RunSeries(0, 0);
    ASSERT_EQ(dry.status, 0);
    ASSERT_EQ(dry.acknowledged.size(), static_cast<size_t>(kSeriesLength)) << "every call works without a crash";
    ASSERT_GT(dry.writesAndSyncs, 0);

    // Three seeds; the valgrind run, where every child is slow, takes one.
    const char* seedSetting = std::getenv("QUORVEL_CRASH_SEEDS");
    // An unset, non-numeric, zero or negative setting gives 3.
    const unsigned seeds = seedSetting != nullptr && std::atoi(seedSetting) > 0 ? std::atoi(seedSetting) : 3;
    long long points = 0;
    long long interruptedApplied = 0;
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        for (std::int64_t k = 1; k <= dry.writesAndSyncs; ++k) {
            Restore();
            // The factor gives each pair its own seed as long as k stays below 100003: seed 2 with
            // k = 5 gives 200011.
            const Run run = RunSeries(k, seed * 100003u + static_cast<unsigned>(k));
            const std::string where = std::string("seed ") + std::to_string(seed) + ", crash at write or sync " +
                                      std::to_string(k) + " of " + std::to_string(dry.writesAndSyncs);
            // A child that made fewer writes than the dry run would end with 0 and be caught here,
            // instead of passing as a crash that never happened.
            ASSERT_EQ(run.status, kCrashed) << where;
            ++points;

            // The next host opens the file through the library, which rolls
            // a hot journal back.
            ASSERT_STREQ(GetDATAfromDB("PRAGMA integrity_check;"), "ok") << where;
            // The calls before the crash all returned true: the acknowledged
            // ones are 0, 1, ... and the next one was interrupted.
            const int interrupted = static_cast<int>(run.acknowledged.size());
            for (int i = 0; i < interrupted; ++i) {
                ASSERT_EQ(run.acknowledged[static_cast<size_t>(i)], i) << where;
            }
            // If the crash hit call 2, calls 0 and 1 must be applied, call 2 whole or absent, and
            // call 3 absent.
            for (int i = 0; i < kSeriesLength; ++i) {
                const Change change = kSeries[i].change(path);
                if (i < interrupted) {
                    EXPECT_EQ(change, Change::Applied) << "call " << i << " returned true, " << where;
                } else if (i == interrupted) {
                    EXPECT_NE(change, Change::Broken) << "the interrupted call " << i << ", " << where;
                    // Whole is a valid outcome too, since power can fail after the commit has
                    // reached the disk but before the call returns.
                    interruptedApplied += change == Change::Applied ? 1 : 0;
                } else {
                    EXPECT_EQ(change, Change::Absent) << "call " << i << " never ran, " << where;
                }
            }
            // Comes after the checks, so the extra row cannot disturb them, and the next Restore
            // removes it.
            EXPECT_TRUE(UpdateValueinDB("INSERT INTO t VALUES (-1, 0, NULL);")) << "the next call works, " << where;
        }
    }
    RecordProperty("crash_points", std::to_string(points));
    RecordProperty("interrupted_change_found_whole", std::to_string(interruptedApplied));
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerLossTest, testing::ValuesIn(kModes), NameFromWhat());

}  // namespace
}  // namespace quorvel::test
