// Calls from several threads of one process.
//
//   quorvel_threads reads SECONDS REPEATS [--threads 1,2,4,8] [--journal wal|delete]
//                         [--keep-open] [--memstatus-off]
//   quorvel_threads kept reads|writes SECONDS REPEATS [--threads 1,8] [--journal wal|delete]
//   quorvel_threads busy HOLD_SECONDS
//
// "reads": a WAL file (--journal delete: a rollback-journal file) of 100
// rows; each number of threads in turn counts its rows as fast as it can for
// SECONDS, every thread on its own, through CountRowsinDB ("library") and through the SQLite calls the library makes
// for that call, made directly ("direct": sqlite3_open_v2 READWRITE|NOMUTEX,
// the foreign-key statement, prepare, step to the end, finalize, close, one
// connection per call, no waiting: a busy file fails the call).  In each
// repeat every number of threads runs both sides one right after the other,
// the first side turning at every run, so that both see the same machine.
// --keep-open: a connection of the host's own stays open on the file
// meanwhile, so that no call's close is the last one.  --memstatus-off:
// SQLite's memory statistics are switched off first (sqlite3_config).
// Prints the version of SQLite, "sqlite=3.40.1", then one line per run:
//   threads=N who=library|direct repeat=R calls=... failed=... busy=...
//   slow=... slow_us=... wall_us=... longest_us=... failed_steps=...
// failed: the calls that did not give the row count; busy: those of them
// that met a busy or locked file (direct calls only); slow: the calls that
// took 250 ms or longer (a library call that paused) and slow_us their time
// added up over the threads; the longest call;
// failed_steps: the "Failed." lines the library wrote (one for each busy or
// failed step of its query).  The wall time runs from the common start
// until the last thread has finished its last call.
//
// "writes": a file with no rows (--journal delete by default, or wal); each
// number of threads (--threads, 8 by default) in turn makes one-row inserts
// as fast as it can for SECONDS, through UpdateValueinDB ("library") and
// through the SQLite calls the library makes for it, made directly with
// sqlite3_busy_timeout(5000) ("direct": open READWRITE|NOMUTEX, the busy
// timeout, the foreign-key statement, prepare, step, finalize, close), the
// two sides in turn as for "reads".  The same lines, with busy counting the
// direct writes that failed busy after their 5 s, and rows_match=1 when the
// file gained exactly the rows of the writes reported done.
//
// "kept": keep-open mode (QuorvelSetKeepOpen) against a connection of each
// thread's own kept open for the whole run with its statement prepared once
// ("direct": reset, bind, step; sqlite3_busy_timeout(5000) for the writes).
// "reads" count the rows of a 100-row file (WAL by default); "writes" make
// one-row inserts with bound values into an empty table (WAL by default).
// The same lines as for "reads" and "writes" above.
//
// "busy": another process (this program again) holds a rollback-journal
// file with BEGIN EXCLUSIVE for HOLD_SECONDS; one thread's UpdateValueinDB
// waits on it, while the main thread calls GetDBPath and QuorvelLastError in
// turn until the update returns.  Prints one line of key=value pairs: how
// long the other process held the file, how long the update took, its
// result and whether its change is in the file, and for each of the two
// calls how many were made, the longest and the mean, and whether every
// one returned what it should (the path; the empty text).
//
// The holder process itself: quorvel_threads --hold PATH HOLD_SECONDS.
#include "Measure.h"
#include "Workspace.h"
#include "quorvel.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr long long kRows = 100;
constexpr char kCountSql[] = "SELECT count(*) FROM t;";
// A call this long has waited (the library pauses 500 ms at a time).
constexpr long long kSlowCall = 250000;  // microseconds

int Usage()
{
    std::fputs("usage: quorvel_threads reads SECONDS REPEATS [--threads N,...] [--journal wal|delete]\n"
               "                       [--keep-open] [--memstatus-off]\n"
               "       quorvel_threads writes SECONDS REPEATS [--threads N,...] [--journal delete|wal]\n"
               "       quorvel_threads kept reads|writes SECONDS REPEATS [--threads N,...] [--journal wal|delete]\n"
               "       quorvel_threads busy HOLD_SECONDS\n",
               stderr);
    return 2;
}

bool Exec(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    const bool done = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
}

// The benchmark's files; the failure reasons stay off the standard error
// stream.
class Workspace : public bench::Workspace {
public:
    Workspace() : bench::Workspace("quorvel-threads") { unsetenv("QUORVEL_LOG"); }
};

// ---- Reads from several threads ----------------------------------------------

constexpr long long kBusy = -2;

// The direct side of one call: what CountRowsinDB does with SQLite, with
// no waiting: a busy or locked file fails the call (kBusy).
long long DirectCount(const std::string& path)
{
    sqlite3* db = nullptr;
    long long value = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
        sqlite3_stmt* statement = nullptr;
        int result = sqlite3_prepare_v2(db, kCountSql, -1, &statement, nullptr);
        if (result == SQLITE_OK && statement != nullptr) {
            while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(statement, 0);
                value = text != nullptr ? std::atoll(reinterpret_cast<const char*>(text)) : 0;
            }
        }
        if (result != SQLITE_DONE) {
            const int primary = result & 0xff;
            value = primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? kBusy : -1;
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

// A cache line each: the threads write their own tallies side by side.
struct alignas(64) ThreadTally {
    long long calls = 0;
    long long failed = 0;
    long long busy = 0;
    long long longest = 0;  // microseconds
    long long slow = 0;
    long long slowTime = 0;  // microseconds
};

struct Run {
    long long calls = 0;
    long long failed = 0;
    long long busy = 0;
    long long wall = 0;     // microseconds
    long long longest = 0;  // microseconds
    long long slow = 0;
    long long slowTime = 0;  // microseconds, of all threads
};

// THREADS threads call as fast as they can from a common start until
// SECONDS have passed; the call under way then is finished.  The wall time
// runs from the start until the last thread has ended.
// CALL(thread, n) makes one call, the thread's n-th, and says whether it
// gave what it should; the failures it reports as busy are counted apart.
enum class Outcome { kRight, kWrong, kBusy };

template <typename Call>
Run RunCalls(int threads, double seconds, Call call)
{
    std::vector<ThreadTally> tallies(static_cast<size_t>(threads));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<long long> deadline{0};
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            ThreadTally& tally = tallies[static_cast<size_t>(i)];
            ready.fetch_add(1);
            while (!go.load()) {
                std::this_thread::yield();
            }
            const long long end = deadline.load();
            long long n = 0;
            for (long long now = bench::MonotonicMicroseconds(); now < end; ++n) {
                const Outcome outcome = call(i, n);
                const long long after = bench::MonotonicMicroseconds();
                tally.longest = std::max(tally.longest, after - now);
                if (after - now >= kSlowCall) {
                    ++tally.slow;
                    tally.slowTime += after - now;
                }
                ++tally.calls;
                if (outcome != Outcome::kRight) {
                    ++tally.failed;
                    tally.busy += outcome == Outcome::kBusy ? 1 : 0;
                }
                now = after;
            }
        });
    }
    while (ready.load() < threads) {
        std::this_thread::yield();
    }
    const long long start = bench::MonotonicMicroseconds();
    deadline.store(start + static_cast<long long>(seconds * 1e6));
    go.store(true);
    for (std::thread& worker : workers) {
        worker.join();
    }
    Run run;
    run.wall = bench::MonotonicMicroseconds() - start;
    for (const ThreadTally& tally : tallies) {
        run.calls += tally.calls;
        run.failed += tally.failed;
        run.busy += tally.busy;
        run.longest = std::max(run.longest, tally.longest);
        run.slow += tally.slow;
        run.slowTime += tally.slowTime;
    }
    return run;
}

// Counts of the rows of the file: CountRowsinDB or the direct calls.
Run RunThreads(int threads, double seconds, bool library, const std::string& path)
{
    return RunCalls(threads, seconds, [library, &path](int, long long) {
        const long long counted = library ? CountRowsinDB(kCountSql) : DirectCount(path);
        return counted == kRows ? Outcome::kRight : counted == kBusy ? Outcome::kBusy : Outcome::kWrong;
    });
}

// The library writes "Failed.\n" to the standard error stream for every
// busy or failed step of a query.  During its runs the stream goes to a
// file, whose growth counts those lines.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path)
    {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        file_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        if (saved_ < 0 || file_ < 0) {
            throw std::runtime_error("cannot send the standard error stream to a file");
        }
    }
    ~StderrToFile()
    {
        ::close(file_);
        ::close(saved_);
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

    void Divert() const { dup2(file_, STDERR_FILENO); }
    void Restore() const
    {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
    }
    long long Bytes() const
    {
        struct stat status {};
        return fstat(file_, &status) == 0 ? static_cast<long long>(status.st_size) : 0;
    }

private:
    int saved_ = -1;
    int file_ = -1;
};

std::vector<int> ThreadCounts(const char* list)
{
    std::vector<int> counts;
    std::stringstream items(list);
    for (std::string item; std::getline(items, item, ',');) {
        const int count = std::atoi(item.c_str());
        if (count <= 0) {
            return {};
        }
        counts.push_back(count);
    }
    return counts;
}

long long RowsOf(const std::string& path)
{
    sqlite3* db = nullptr;
    long long rows = -1;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        if (sqlite3_prepare_v2(db, kCountSql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            rows = sqlite3_column_int64(statement, 0);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

// Makes the program's file NAME in FILES with SETUP, points the library at
// it and prints SQLite's version line.  False, with a message, when the
// file cannot be made.
bool MakeFile(const Workspace& files, const std::string& name, const std::string& setup)
{
    if (!Exec(files.Path(name), setup.c_str())) {
        std::fputs("cannot make the database\n", stderr);
        return false;
    }
    files.Use(name);
    std::printf("sqlite=%s\n", sqlite3_libversion());
    return true;
}

// How one comparison runs its two sides: RUN(threads, seconds, library)
// gives a side's Run; ROWSGAINED, when given, the rows a run added to PATH
// (the line then says rows_match); BEFOREEACHRUN, when given, runs before
// each measured run.
struct Comparison {
    std::function<Run(int threads, double seconds, bool library)> run;
    std::string path;
    std::function<long long(const Run&)> rowsGained;
    std::function<void()> beforeEachRun;
};

// Both sides once, briefly, before anything is measured; then for each
// repeat and number of threads the two sides one right after the other,
// the first turning at every run.  One line per run; the library's failure
// lines go to DIVERTED, and failed_steps counts them.
void CompareSidesInTurn(const StderrToFile& diverted, double seconds, int repeats, const std::vector<int>& counts,
                        const Comparison& comparison)
{
    constexpr long long kLineBytes = sizeof("Failed.\n") - 1;
    diverted.Divert();
    comparison.run(1, std::min(seconds, 0.2), true);
    diverted.Restore();
    comparison.run(1, std::min(seconds, 0.2), false);

    int turn = 0;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        for (const int threads : counts) {
            const bool libraryFirst = turn++ % 2 == 0;
            for (const bool library : {libraryFirst, !libraryFirst}) {
                const long long before = diverted.Bytes();
                const long long rowsBefore = comparison.rowsGained ? RowsOf(comparison.path) : 0;
                if (comparison.beforeEachRun) {
                    comparison.beforeEachRun();
                }
                if (library) {
                    diverted.Divert();
                }
                const Run run = comparison.run(threads, seconds, library);
                if (library) {
                    diverted.Restore();
                }
                std::printf("threads=%d who=%s repeat=%d calls=%lld failed=%lld busy=%lld slow=%lld slow_us=%lld "
                            "wall_us=%lld longest_us=%lld failed_steps=%lld",
                            threads, library ? "library" : "direct", repeat, run.calls, run.failed, run.busy,
                            run.slow, run.slowTime, run.wall, run.longest, (diverted.Bytes() - before) / kLineBytes);
                if (comparison.rowsGained) {
                    const bool rowsMatch = RowsOf(comparison.path) == rowsBefore + comparison.rowsGained(run);
                    std::printf(" rows_match=%d", rowsMatch ? 1 : 0);
                }
                std::printf("\n");
                std::fflush(stdout);
            }
        }
    }
}

// A connection of the host's own, kept open on the file for a whole run:
// it has read the file once, so it holds the file's shared lock and no
// call's close is the last one.
class KeptConnection {
public:
    explicit KeptConnection(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
            sqlite3_exec(db_, kCountSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            throw std::runtime_error("cannot keep a connection open");
        }
    }
    ~KeptConnection() { sqlite3_close(db_); }
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;

private:
    sqlite3* db_ = nullptr;
};

int Reads(double seconds, int repeats, const std::vector<int>& counts, const std::string& journal, bool keepOpen)
{
    Workspace files;
    const std::string path = files.Path("reads.db");
    const std::string setup = "PRAGMA journal_mode = " + journal + "; CREATE TABLE t(x INTEGER, at TEXT);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                              std::to_string(kRows) +
                              ") INSERT INTO t SELECT i, datetime(1766400000 + i, 'unixepoch') FROM n;";
    if (!MakeFile(files, "reads.db", setup)) {
        return 1;
    }
    const StderrToFile diverted(files.Path("stderr.txt"));
    // Without it the calls' connections are the only ones, and the last of
    // them to close checkpoints the WAL and deletes it.
    const std::unique_ptr<KeptConnection> keeper = keepOpen ? std::make_unique<KeptConnection>(path) : nullptr;
    CompareSidesInTurn(diverted, seconds, repeats, counts,
                       {[&path](int threads, double length, bool library) {
                            return RunThreads(threads, length, library, path);
                        },
                        path, nullptr, nullptr});
    return 0;
}

// ---- Writes from several threads --------------------------------------------

// The direct side of one write: what UpdateValueinDB does with SQLite, with
// sqlite3_busy_timeout(5000) as SQLite's own way of waiting.  SQLITE_OK,
// or the code of the step that failed.
int DirectWrite(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (result == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
        sqlite3_stmt* statement = nullptr;
        result = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        if (result == SQLITE_OK && statement != nullptr) {
            result = sqlite3_step(statement);
            result = result == SQLITE_DONE ? SQLITE_OK : result;
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return result;
}

// Each number of threads in turn makes one-row inserts into one file as fast
// as it can for SECONDS, through UpdateValueinDB and through the direct
// calls with a 5 s busy timeout, the two sides one right after the other
// (the first turning at every run).  One line per run, as for the reads,
// with rows_match: whether the file gained exactly the rows reported done.
int Writes(double seconds, int repeats, const std::vector<int>& counts, const std::string& journal)
{
    Workspace files;
    const std::string path = files.Path("writes.db");
    const std::string setup =
        "PRAGMA journal_mode = " + journal + "; CREATE TABLE t(id INTEGER PRIMARY KEY, writer INTEGER, n INTEGER);";
    if (!MakeFile(files, "writes.db", setup)) {
        return 1;
    }
    const StderrToFile diverted(files.Path("stderr.txt"));
    auto sides = [&path](bool library) {
        return [library, &path](int thread, long long n) {
            const std::string sql =
                "INSERT INTO t(writer, n) VALUES (" + std::to_string(thread) + ", " + std::to_string(n) + ");";
            if (library) {
                return UpdateValueinDB(sql.c_str()) ? Outcome::kRight : Outcome::kWrong;
            }
            const int primary = DirectWrite(path, sql.c_str()) & 0xff;
            return primary == SQLITE_OK                                 ? Outcome::kRight
                   : primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? Outcome::kBusy
                                                                        : Outcome::kWrong;
        };
    };

    CompareSidesInTurn(diverted, seconds, repeats, counts,
                       {[&sides](int threads, double length, bool library) {
                            return RunCalls(threads, length, sides(library));
                        },
                        path, [](const Run& run) { return run.calls - run.failed; }, nullptr});
    return 0;
}

// ---- Keep-open mode against connections kept by each thread ------------------

constexpr std::int64_t kKeepIdleMs = 600000;
constexpr char kKeptCountSql[] = "SELECT count(*) FROM t WHERE x > ?;";
constexpr char kKeptInsertSql[] = "INSERT INTO t(writer, n) VALUES (?, ?);";

// A thread's own connection, open for the whole run, its statement prepared
// once: each call resets, binds and steps.
class ThreadConnection {
public:
    ThreadConnection(const std::string& path, const char* sql)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
            sqlite3_busy_timeout(db_, 5000) != SQLITE_OK ||
            sqlite3_exec(db_, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db_, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            throw std::runtime_error("cannot open a thread's connection");
        }
    }
    ~ThreadConnection()
    {
        sqlite3_finalize(statement_);
        sqlite3_close(db_);
    }
    ThreadConnection(const ThreadConnection&) = delete;
    ThreadConnection& operator=(const ThreadConnection&) = delete;

    // The row count, or kBusy, or -1.
    long long Count(long long above)
    {
        sqlite3_reset(statement_);
        sqlite3_bind_int64(statement_, 1, above);
        long long value = -1;
        int result = 0;
        while ((result = sqlite3_step(statement_)) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement_, 0);
            value = text != nullptr ? std::atoll(reinterpret_cast<const char*>(text)) : 0;
        }
        return result == SQLITE_DONE ? value : Primary(result);
    }

    // SQLITE_OK or the code of the failed step.
    int Insert(long long writer, long long n)
    {
        sqlite3_reset(statement_);
        sqlite3_bind_int64(statement_, 1, writer);
        sqlite3_bind_int64(statement_, 2, n);
        const int result = sqlite3_step(statement_);
        return result == SQLITE_DONE ? SQLITE_OK : result;
    }

private:
    static long long Primary(int result)
    {
        const int primary = result & 0xff;
        return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? kBusy : -1;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

// Keep-open reads or writes against each thread's kept connection, the two
// sides in turn as for the reads; the lines are those of Reads and Writes.
int Kept(bool writes, double seconds, int repeats, const std::vector<int>& counts, const std::string& journal)
{
    Workspace files;
    const std::string path = files.Path("kept.db");
    const std::string setup =
        "PRAGMA journal_mode = " + journal + "; CREATE TABLE t(id INTEGER PRIMARY KEY, x INTEGER, writer INTEGER, n INTEGER);"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(kRows) +
        ") INSERT INTO t(x) SELECT i FROM k;";
    if (!MakeFile(files, "kept.db", setup)) {
        return 1;
    }
    if (!QuorvelSetKeepOpen(kKeepIdleMs)) {
        std::fputs("cannot switch keep-open mode on\n", stderr);
        return 1;
    }
    const StderrToFile diverted(files.Path("stderr.txt"));
    // The reads count the rows above 0 (all of them; the inserts leave x NULL).
    auto run = [&](int threads, double length, bool library) {
        std::vector<std::unique_ptr<ThreadConnection>> own;
        if (!library) {
            for (int i = 0; i < threads; ++i) {
                own.push_back(std::make_unique<ThreadConnection>(path, writes ? kKeptInsertSql : kKeptCountSql));
            }
        }
        return RunCalls(threads, length, [&, library](int thread, long long n) {
            if (writes) {
                int primary = SQLITE_OK;
                if (library) {
                    QuorvelBindInteger(1, thread);
                    QuorvelBindInteger(2, n);
                    primary = UpdateValueinDB(kKeptInsertSql) ? SQLITE_OK : SQLITE_ERROR;
                } else {
                    primary = own[static_cast<size_t>(thread)]->Insert(thread, n) & 0xff;
                }
                return primary == SQLITE_OK                                 ? Outcome::kRight
                       : primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? Outcome::kBusy
                                                                            : Outcome::kWrong;
            }
            long long counted = 0;
            if (library) {
                QuorvelBindInteger(1, 0);
                counted = CountRowsinDB(kKeptCountSql);
            } else {
                counted = own[static_cast<size_t>(thread)]->Count(0);
            }
            return counted == kRows ? Outcome::kRight : counted == kBusy ? Outcome::kBusy : Outcome::kWrong;
        });
    };

    CompareSidesInTurn(diverted, seconds, repeats, counts,
                       {run, path, [writes](const Run& result) { return writes ? result.calls - result.failed : 0; },
                        [] {
                            // The connections the last run's threads kept
                            // are closed here, not by the idle closer while
                            // this run's first calls open the file.
                            QuorvelSetKeepOpen(0);
                            QuorvelSetKeepOpen(kKeepIdleMs);
                        }});
    QuorvelSetKeepOpen(0);
    return 0;
}

// SQLite counts every allocation under one global mutex unless the
// process switches the statistics off.  The library has initialised
// SQLite at its load: the host shuts it down, configures and starts again.
bool MemoryStatisticsOff()
{
    return sqlite3_shutdown() == SQLITE_OK && sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK &&
           sqlite3_initialize() == SQLITE_OK;
}

// ---- File-less calls while a data call waits ---------------------------------

// The holder: takes the file with BEGIN EXCLUSIVE, says so on its standard
// output, keeps it for HOLD_SECONDS, commits and says how long it held it.
int Hold(const char* path, double seconds)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot take the file: %s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return 1;
    }
    const long long heldAt = bench::MonotonicMicroseconds();
    const long long until = heldAt + static_cast<long long>(seconds * 1e6);
    std::fputs("held\n", stdout);
    std::fflush(stdout);
    for (long long now = bench::MonotonicMicroseconds(); now < until; now = bench::MonotonicMicroseconds()) {
        usleep(static_cast<useconds_t>(std::min(until - now, 100000LL)));
    }
    const bool committed = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    const long long held = bench::MonotonicMicroseconds() - heldAt;
    sqlite3_close(db);
    std::printf("%lld\n", held);
    return committed ? 0 : 1;
}

struct CallTimes {
    long long calls = 0;
    long long longest = 0;  // nanoseconds
    long long total = 0;    // nanoseconds
    bool allRight = true;
};

long long MonotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

template <typename Call>
void TimeOne(CallTimes& times, Call call)
{
    const long long before = MonotonicNanoseconds();
    const bool right = call();
    const long long took = MonotonicNanoseconds() - before;
    ++times.calls;
    times.total += took;
    times.longest = std::max(times.longest, took);
    times.allRight = times.allRight && right;
}

int Busy(double holdSeconds)
{
    Workspace files;
    const std::string path = files.Path("busy.db");
    if (!Exec(path, "PRAGMA journal_mode = DELETE; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                    "INSERT INTO t(v) VALUES ('before');")) {
        std::fputs("cannot make the database\n", stderr);
        return 1;
    }
    files.Use("busy.db");
    const std::string expectedPath = path;

    // The holder is this program again, in a process of its own: a lock of
    // another process is what the library waits for.
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        std::perror("pipe");
        return 1;
    }
    const std::string seconds = std::to_string(holdSeconds);
    const pid_t holder = fork();
    if (holder == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        execl("/proc/self/exe", "quorvel_threads", "--hold", path.c_str(), seconds.c_str(),
              static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(pipeEnds[1]);
    if (holder < 0) {
        std::perror("fork");
        return 1;
    }
    FILE* const holderSays = fdopen(pipeEnds[0], "r");
    char said[64] = {};
    if (holderSays == nullptr || std::fgets(said, sizeof(said), holderSays) == nullptr ||
        std::strcmp(said, "held\n") != 0) {
        if (holderSays != nullptr) {
            std::fclose(holderSays);
        } else {
            ::close(pipeEnds[0]);
        }
        waitpid(holder, nullptr, 0);
        std::fputs("the holder did not take the file\n", stderr);
        return 1;
    }

    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    bool updated = false;
    long long updateStart = 0;
    long long updateEnd = 0;
    std::thread updater([&] {
        updateStart = bench::MonotonicMicroseconds();
        started.store(true);
        updated = UpdateValueinDB("UPDATE t SET v = 'after' WHERE id = 1;");
        updateEnd = bench::MonotonicMicroseconds();
        finished.store(true);
    });
    while (!started.load()) {
        std::this_thread::yield();
    }
    CallTimes pathTimes;
    CallTimes errorTimes;
    while (!finished.load()) {
        TimeOne(pathTimes, [&] { return expectedPath == GetDBPath(); });
        TimeOne(errorTimes, [] { return *QuorvelLastError() == '\0'; });
    }
    updater.join();

    long long held = -1;
    if (std::fgets(said, sizeof(said), holderSays) != nullptr) {
        held = std::atoll(said);
    }
    std::fclose(holderSays);
    int status = 0;
    const bool holderDone = waitpid(holder, &status, 0) == holder && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                            held >= 0;
    const bool changed = CountRowsinDB("SELECT count(*) FROM t WHERE v = 'after';") == 1;
    if (!holderDone) {
        std::fputs("the holder failed\n", stderr);
        return 1;
    }
    std::printf("hold_us=%lld update_us=%lld update_ok=%d update_changed=%d "
                "path_calls=%lld path_longest_ns=%lld path_mean_ns=%lld path_right=%d "
                "error_calls=%lld error_longest_ns=%lld error_mean_ns=%lld error_right=%d\n",
                held, updateEnd - updateStart, updated ? 1 : 0, changed ? 1 : 0, pathTimes.calls,
                pathTimes.longest, pathTimes.calls > 0 ? pathTimes.total / pathTimes.calls : 0,
                pathTimes.allRight ? 1 : 0, errorTimes.calls, errorTimes.longest,
                errorTimes.calls > 0 ? errorTimes.total / errorTimes.calls : 0, errorTimes.allRight ? 1 : 0);
    return 0;
}

// What the reads, writes and kept runs read from the command line.
struct RunOptions {
    double seconds;
    int repeats;
    std::vector<int> counts;
    std::string journal;
    bool keepOpen = false;
};

// Reads --threads and --journal (and, where READSONLY allows them,
// --keep-open and --memstatus-off) from argument FIRST on.  False for an
// unknown option or a setting out of range.
bool ReadRunOptions(int argc, char** argv, int first, RunOptions& options, bool readsOnly)
{
    for (int i = first; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--threads" && i + 1 < argc) {
            options.counts = ThreadCounts(argv[++i]);
        } else if (option == "--journal" && i + 1 < argc) {
            options.journal = argv[++i];
        } else if (readsOnly && option == "--keep-open") {
            options.keepOpen = true;
        } else if (readsOnly && option == "--memstatus-off") {
            if (!MemoryStatisticsOff()) {
                std::fputs("quorvel_threads: cannot switch SQLite's memory statistics off\n", stderr);
                std::exit(1);
            }
        } else {
            return false;
        }
    }
    return options.seconds > 0 && options.repeats > 0 && !options.counts.empty() &&
           (options.journal == "wal" || options.journal == "delete");
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "--hold" && argc == 4) {
            return Hold(argv[2], std::atof(argv[3]));
        }
        if (command == "reads" && argc >= 4) {
            RunOptions options{std::atof(argv[2]), std::atoi(argv[3]), ThreadCounts("1,2,4,8"), "wal"};
            if (!ReadRunOptions(argc, argv, 4, options, true)) {
                return Usage();
            }
            return Reads(options.seconds, options.repeats, options.counts, options.journal, options.keepOpen);
        }
        if (command == "writes" && argc >= 4) {
            RunOptions options{std::atof(argv[2]), std::atoi(argv[3]), ThreadCounts("8"), "delete"};
            if (!ReadRunOptions(argc, argv, 4, options, false)) {
                return Usage();
            }
            return Writes(options.seconds, options.repeats, options.counts, options.journal);
        }
        if (command == "kept" && argc >= 5) {
            const std::string what = argv[2];
            RunOptions options{std::atof(argv[3]), std::atoi(argv[4]), ThreadCounts("1,8"), "wal"};
            if ((what != "reads" && what != "writes") || !ReadRunOptions(argc, argv, 5, options, false)) {
                return Usage();
            }
            return Kept(what == "writes", options.seconds, options.repeats, options.counts, options.journal);
        }
        if (command == "busy" && argc == 3) {
            const double seconds = std::atof(argv[2]);
            return seconds > 0 ? Busy(seconds) : Usage();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quorvel_threads: %s\n", error.what());
        return 1;
    }
    return Usage();
}
