// Two files, two threads: a call on one file while another thread's call
// waits on the other, held by another process.  Plain C++ beside the
// process spawning, so that the Windows build makes it too and it runs
// under Wine.
//
//   quorvel_two_files FOLDER [HOLD_MS]
//
// Makes FOLDER/a.db and FOLDER/b.db (100 rows each).  Another process (this
// program again) holds a.db with BEGIN EXCLUSIVE for HOLD_MS (3000 by
// default).  One thread, its location FOLDER + a.db (QuorvelSetThreadLocation),
// calls UpdateValueinDB, which waits on the held file; 200 ms later another
// thread, its location FOLDER + b.db, counts b.db's rows with CountRowsinDB
// again and again until the update has returned.  Only the counts that ended
// while the update was still waiting are measured.
//
// Prints one line of key=value pairs: how long the file was held and the
// update took, its result and whether its row is in a.db, how many counts
// were measured, the first one's time, the median and the longest in
// microseconds, and whether every count and the counting thread's GetDBPath
// were right.  Exit status 1 when a result is wrong, never for a time.
//
// The holder process: quorvel_two_files --hold PATH HOLD_MS MARKER (writes
// MARKER once it holds the file).
#include "quorvel.h"

#include <sqlite3.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

#if defined(_WIN32)
constexpr char kSeparator[] = "\\";
#else
constexpr char kSeparator[] = "/";
#endif

long long Microseconds(Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

bool Exec(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    const bool done = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                      sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
}

long long Count(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    long long rows = -1;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        rows = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

bool Exists(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    std::fclose(file);
    return true;
}

// The holder: takes the file, says so with MARKER, keeps it HOLD_MS and
// commits.
int Hold(const std::string& path, int holdMs, const std::string& marker)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot take %s\n", path.c_str());
        sqlite3_close(db);
        return 1;
    }
    FILE* said = std::fopen(marker.c_str(), "wb");
    if (said == nullptr) {
        sqlite3_close(db);
        return 1;
    }
    std::fclose(said);
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    const bool committed = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return committed ? 0 : 1;
}

// Another process running this program as the holder.
class Holder {
public:
    Holder(const char* self, const std::string& path, int holdMs, const std::string& marker)
    {
        const std::string ms = std::to_string(holdMs);
#if defined(_WIN32)
        char program[MAX_PATH] = {};
        if (GetModuleFileNameA(nullptr, program, MAX_PATH) == 0) {
            return;
        }
        std::string command = "\"" + std::string(program) + "\" --hold \"" + path + "\" " + ms + " \"" + marker + "\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        if (CreateProcessA(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                           &process)) {
            CloseHandle(process.hThread);
            process_ = process.hProcess;
        }
        static_cast<void>(self);
#else
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/proc/self/exe", self, "--hold", path.c_str(), ms.c_str(), marker.c_str(),
                  static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        pid_ = pid;
#endif
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { static_cast<void>(Wait()); }

    bool Started() const
    {
#if defined(_WIN32)
        return process_ != nullptr;
#else
        return pid_ > 0;
#endif
    }

    // True when the holder ended well; waits for it.
    bool Wait()
    {
#if defined(_WIN32)
        if (process_ == nullptr) {
            return false;
        }
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 1;
        GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        process_ = nullptr;
        return code == 0;
#else
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        const bool ended = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
        return ended;
#endif
    }

private:
#if defined(_WIN32)
    HANDLE process_ = nullptr;
#else
    pid_t pid_ = -1;
#endif
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::string(argv[1]) == "--hold") {
        return Hold(argv[2], std::atoi(argv[3]), argv[4]);
    }
    if (argc < 2 || argc > 3) {
        std::fputs("usage: quorvel_two_files FOLDER [HOLD_MS]\n", stderr);
        return 2;
    }
    const std::string folder = argv[1];
    const int holdMs = argc > 2 ? std::atoi(argv[2]) : 3000;
    const std::string pathA = folder + kSeparator + "a.db";
    const std::string pathB = folder + kSeparator + "b.db";
    const std::string marker = folder + kSeparator + "held";
    for (const std::string& path : {pathA, pathB, marker}) {
        std::remove(path.c_str());
    }
    const char* setup = "PRAGMA journal_mode = DELETE; CREATE TABLE t(x INTEGER);"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                        "INSERT INTO t SELECT i FROM n;";
    if (!Exec(pathA, setup) || !Exec(pathB, setup)) {
        std::fputs("cannot make the files\n", stderr);
        return 1;
    }

    Holder holder(argv[0], pathA, holdMs, marker);
    const Clock::time_point asked = Clock::now();
    while (holder.Started() && !Exists(marker) && Clock::now() - asked < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!Exists(marker)) {
        std::fputs("the holder did not take the file\n", stderr);
        return 1;
    }
    const Clock::time_point heldAt = Clock::now();

    std::atomic<bool> waiting{true};
    bool updated = false;
    Clock::duration updateTook{};
    std::thread update([&] {
        const bool located = QuorvelSetThreadLocation(folder.c_str(), "a.db");
        const Clock::time_point start = Clock::now();
        updated = located && UpdateValueinDB("INSERT INTO t VALUES (0);");
        updateTook = Clock::now() - start;
        waiting.store(false);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::vector<long long> took;  // microseconds, of the counts that ended while the update waited
    bool rightAnswers = true;
    bool rightPath = false;
    std::thread count([&] {
        rightPath = QuorvelSetThreadLocation(folder.c_str(), "b.db") && GetDBPath() == pathB;
        while (waiting.load()) {
            const Clock::time_point before = Clock::now();
            const long long rows = CountRowsinDB("SELECT count(*) FROM t;");
            const Clock::time_point after = Clock::now();
            if (!waiting.load()) {
                break;
            }
            took.push_back(Microseconds(after - before));
            rightAnswers = rightAnswers && rows == 100;
        }
    });
    count.join();
    update.join();
    const bool holderDone = holder.Wait();
    const long long heldMs = Microseconds(Clock::now() - heldAt) / 1000;
    const long long rowsA = Count(pathA, "SELECT count(*) FROM t;");
    std::remove(marker.c_str());
    std::remove(pathA.c_str());
    std::remove(pathB.c_str());

    const long long first = took.empty() ? -1 : took.front();
    std::vector<long long> sorted = took;
    std::sort(sorted.begin(), sorted.end());
    const long long median = sorted.empty() ? -1 : sorted[sorted.size() / 2];
    const long long longest = sorted.empty() ? -1 : sorted.back();
    std::printf("held_ms=%lld update_ms=%lld updated=%d a_rows=%lld b_calls=%zu b_first_us=%lld b_median_us=%lld "
                "b_longest_us=%lld b_right=%d b_path_right=%d\n",
                heldMs, Microseconds(updateTook) / 1000, updated ? 1 : 0, rowsA, took.size(), first, median, longest,
                rightAnswers ? 1 : 0, rightPath ? 1 : 0);
    return holderDone && updated && rowsA == 101 && !took.empty() && rightAnswers && rightPath ? 0 : 1;
}
