// Many processes on one file: the library's fixed 500 ms pause against a
// plain SQLite connection with sqlite3_busy_timeout().
//
//   quorvel_contention library|timeout delete|wal WRITERS READERS SECONDS [TIMEOUT_MS]
//   quorvel_contention mixed delete|wal LIBRARY_WRITERS TIMEOUT_WRITERS READERS SECONDS [TIMEOUT_MS]
//
// Makes a file in the given journal mode with 100 rows, then forks WRITERS
// writer processes, each making one-row inserts, and READERS reader
// processes, each counting the rows, all as fast as they can until SECONDS
// have passed; a call under way then is finished.  "library" calls
// UpdateValueinDB and CountRowsinDB (the contention here is between
// processes; quorvel_threads measures threads of one process); "timeout"
// makes the same SQLite calls directly, one connection per call as the
// library does, with sqlite3_busy_timeout(TIMEOUT_MS, 5000 by default).
// "mixed" puts the two side by side, as a host meets another application on
// its file: LIBRARY_WRITERS writers call UpdateValueinDB, TIMEOUT_WRITERS
// writers make the direct calls with the busy timeout, and the READERS
// readers, the host's too, call CountRowsinDB.
//
// Prints one line of key=value pairs: the wall time until the last process
// ended, the writes and reads completed and failed, the longest and mean
// write and read call in microseconds, the fewest and most inserts of one
// writer, and whether the file's rows match the inserts reported done.
// "mixed" adds the same figures for the writers of each kind, under the
// prefixes library_ and timeout_, with the wall time until the last call of
// that kind returned.
#include "Measure.h"
#include "quorvel.h"

#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kInitialRows = 100;

int Usage()
{
    std::fputs("usage: quorvel_contention library|timeout delete|wal WRITERS READERS SECONDS [TIMEOUT_MS]\n"
               "       quorvel_contention mixed delete|wal LIBRARY_WRITERS TIMEOUT_WRITERS READERS SECONDS "
               "[TIMEOUT_MS]\n",
               stderr);
    return 2;
}

struct Tally {
    long long done = 0;
    long long failed = 0;
    long long longest = 0;  // microseconds
    long long total = 0;    // microseconds, of the calls done
    long long ended = 0;    // monotonic microseconds, when the last call returned
};

// One call of the "timeout" side: what the library does for the same call
// (open, foreign keys on, prepare, step, finalize, close), with a busy
// timeout in place of the library's pause.
bool DirectCall(const std::string& path, int timeoutMs, const char* sql, bool count)
{
    sqlite3* db = nullptr;
    bool ok = false;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, timeoutMs);
        sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && statement != nullptr) {
            const int result = sqlite3_step(statement);
            ok = count ? result == SQLITE_ROW && sqlite3_column_int64(statement, 0) >= kInitialRows
                       : result == SQLITE_DONE;
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return ok;
}

void SleepUntil(long long when)
{
    for (long long now = bench::MonotonicMicroseconds(); now < when; now = bench::MonotonicMicroseconds()) {
        usleep(static_cast<useconds_t>(std::min(when - now, 100000LL)));
    }
}

// The body of one worker process; never returns.
[[noreturn]] void Work(bool library, bool writer, int index, const std::string& folder, const std::string& path,
                       int timeoutMs, long long start, long long end, int output)
{
    if (library) {
        // Every busy step of a query writes "Failed." to standard error;
        // thousands of them would only hide the figures.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            ::close(null);
        }
        SetDBPath("contention.db");
        SetCustomPath(folder.c_str());
    }
    const char* countSql = "SELECT count(*) FROM t;";
    Tally tally;
    SleepUntil(start);
    for (long long n = 0; bench::MonotonicMicroseconds() < end; ++n) {
        const std::string insertSql =
            "INSERT INTO t(writer, n) VALUES (" + std::to_string(index) + ", " + std::to_string(n) + ");";
        const long long before = bench::MonotonicMicroseconds();
        bool ok = false;
        if (writer) {
            ok = library ? UpdateValueinDB(insertSql.c_str()) : DirectCall(path, timeoutMs, insertSql.c_str(), false);
        } else {
            ok = library ? CountRowsinDB(countSql) >= kInitialRows : DirectCall(path, timeoutMs, countSql, true);
        }
        const long long took = bench::MonotonicMicroseconds() - before;
        tally.longest = std::max(tally.longest, took);
        tally.ended = before + took;
        if (ok) {
            ++tally.done;
            tally.total += took;
        } else {
            ++tally.failed;
        }
    }
    const std::string line = std::to_string(tally.done) + " " + std::to_string(tally.failed) + " " +
                             std::to_string(tally.longest) + " " + std::to_string(tally.total) + " " +
                             std::to_string(tally.ended) + "\n";
    const bool written = write(output, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    std::_Exit(written ? 0 : 1);
}

bool Exec(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    const bool done = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    sqlite3_shutdown();
    return done;
}

long long CountRows(const std::string& path)
{
    sqlite3* db = nullptr;
    long long rows = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t;", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            rows = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    sqlite3_shutdown();
    return rows;
}

// The writers of one kind, or all of them, summed over their processes.
struct Writers {
    Tally sum;
    long long fewest = -1;  // inserts of the writer that made the fewest
    long long most = 0;

    void Add(const Tally& one)
    {
        sum.done += one.done;
        sum.failed += one.failed;
        sum.total += one.total;
        sum.longest = std::max(sum.longest, one.longest);
        sum.ended = std::max(sum.ended, one.ended);
        fewest = fewest < 0 ? one.done : std::min(fewest, one.done);
        most = std::max(most, one.done);
    }
};

void PrintWriters(const char* prefix, const Writers& writers, long long start)
{
    std::printf(" %swall_us=%lld %swrites=%lld %swrite_failed=%lld %swrite_longest_us=%lld %swrite_mean_us=%lld "
                "%swriter_fewest=%lld %swriter_most=%lld",
                prefix, writers.sum.ended > start ? writers.sum.ended - start : 0, prefix, writers.sum.done, prefix,
                writers.sum.failed, prefix, writers.sum.longest, prefix,
                writers.sum.done > 0 ? writers.sum.total / writers.sum.done : 0, prefix,
                std::max(writers.fewest, 0LL), prefix, writers.most);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return Usage();
    }
    const std::string who = argv[1];
    const bool mixed = who == "mixed";
    // "mixed" takes one count more: the writers of each kind.
    const int counts = mixed ? 3 : 2;
    if (argc != 4 + counts && argc != 5 + counts) {
        return Usage();
    }
    const std::string journal = argv[2];
    const int libraryWriters = who == "timeout" ? 0 : std::atoi(argv[3]);
    const int timeoutWriters = mixed ? std::atoi(argv[4]) : who == "timeout" ? std::atoi(argv[3]) : 0;
    const int readers = std::atoi(argv[2 + counts]);
    const double seconds = std::atof(argv[3 + counts]);
    const int timeoutMs = argc == 5 + counts ? std::atoi(argv[4 + counts]) : 5000;
    const int writers = libraryWriters + timeoutWriters;
    if ((who != "library" && who != "timeout" && !mixed) || (journal != "delete" && journal != "wal") ||
        libraryWriters < 0 || timeoutWriters < 0 || readers < 0 || writers + readers == 0 || seconds <= 0 ||
        timeoutMs < 0) {
        return Usage();
    }
    // The readers are the host's in "mixed": library calls.
    const bool libraryReaders = who != "timeout";

    std::string pattern = (fs::temp_directory_path() / "quorvel-contention-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = pattern;
    const std::string path = folder + "/contention.db";
    const std::string setup = "PRAGMA journal_mode = " + journal +
                              "; CREATE TABLE t(id INTEGER PRIMARY KEY, writer INTEGER, n INTEGER);"
                              "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                              std::to_string(kInitialRows) + ") INSERT INTO t(writer, n) SELECT -1, i FROM k;";
    if (!Exec(path, setup)) {
        std::fputs("cannot make the database\n", stderr);
        fs::remove_all(folder);
        return 1;
    }

    // All processes start together, a moment after the last is forked, on
    // the monotonic clock that they share.  The library writers come first,
    // then the busy-timeout writers, then the readers.
    const int workers = writers + readers;
    const long long start = bench::MonotonicMicroseconds() + 100000 + 5000LL * workers;
    const long long end = start + static_cast<long long>(seconds * 1e6);
    struct Child {
        pid_t pid;
        int output;
        bool writer;
        bool library;
    };
    std::vector<Child> children;
    for (int i = 0; i < workers; ++i) {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) {
            std::perror("pipe");
            return 1;
        }
        const bool writer = i < writers;
        const bool library = writer ? i < libraryWriters : libraryReaders;
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(pipeEnds[0]);
            Work(library, writer, i, folder, path, timeoutMs, start, end, pipeEnds[1]);
        }
        ::close(pipeEnds[1]);
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
        children.push_back({pid, pipeEnds[0], writer, library});
    }

    bool allEnded = true;
    for (const Child& child : children) {
        int status = 0;
        allEnded = waitpid(child.pid, &status, 0) == child.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                   allEnded;
    }
    const long long wall = bench::MonotonicMicroseconds() - start;

    Writers allWriters, libraryKind, timeoutKind;
    Tally reads;
    for (const Child& child : children) {
        char text[256] = {};
        const ssize_t got = read(child.output, text, sizeof(text) - 1);
        ::close(child.output);
        Tally one;
        if (got <= 0 || std::sscanf(text, "%lld %lld %lld %lld %lld", &one.done, &one.failed, &one.longest,
                                    &one.total, &one.ended) != 5) {
            allEnded = false;
            continue;
        }
        if (child.writer) {
            allWriters.Add(one);
            (child.library ? libraryKind : timeoutKind).Add(one);
        } else {
            reads.done += one.done;
            reads.failed += one.failed;
            reads.total += one.total;
            reads.longest = std::max(reads.longest, one.longest);
        }
    }
    const Tally& writes = allWriters.sum;
    const long long rows = CountRows(path);
    std::error_code error;
    fs::remove_all(folder, error);
    if (!allEnded) {
        std::fputs("a worker process failed\n", stderr);
        return 1;
    }
    std::printf("wall_us=%lld writes=%lld write_failed=%lld write_longest_us=%lld write_mean_us=%lld "
                "reads=%lld read_failed=%lld read_longest_us=%lld read_mean_us=%lld "
                "writer_fewest=%lld writer_most=%lld rows_match=%d",
                wall, writes.done, writes.failed, writes.longest, writes.done > 0 ? writes.total / writes.done : 0,
                reads.done, reads.failed, reads.longest, reads.done > 0 ? reads.total / reads.done : 0,
                std::max(allWriters.fewest, 0LL), allWriters.most, rows == kInitialRows + writes.done ? 1 : 0);
    if (mixed) {
        PrintWriters("library_", libraryKind, start);
        PrintWriters("timeout_", timeoutKind, start);
    }
    std::printf("\n");
    return 0;
}
