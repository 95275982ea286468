// The calls that touch no file while another thread's call waits on a busy
// file, measured on any platform the library builds for (the Windows build
// runs it under Wine).
//
//   quorvel_fileless_wait FOLDER [HOLD_MS]
//
// A connection of its own holds FOLDER/busy.db with BEGIN EXCLUSIVE for
// HOLD_MS (3000 by default); one thread's UpdateValueinDB waits on it while
// the main thread calls GetDBPath and QuorvelLastError in turn until the
// update returns.  Prints one line of key=value pairs: the calls made, the
// longest of each in microseconds, how long the update took and whether it
// returned true with its row in the file.  Exit status 1 when a result is
// wrong, never for a time.
#include "quorvel.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long Microseconds(Clock::duration duration)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: quorvel_fileless_wait FOLDER [HOLD_MS]\n", stderr);
        return 2;
    }
    const std::string folder = argv[1];
    const int holdMs = argc > 2 ? std::atoi(argv[2]) : 3000;
#if defined(_WIN32)
    const std::string path = folder + "\\busy.db";
#else
    const std::string path = folder + "/busy.db";
#endif
    std::remove(path.c_str());
    sqlite3* holder = nullptr;
    if (sqlite3_open(path.c_str(), &holder) != SQLITE_OK ||
        sqlite3_exec(holder, "CREATE TABLE t(x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (0);", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot hold %s\n", path.c_str());
        return 1;
    }
    if (!SetDBPath("busy.db") || !SetCustomPath(folder.c_str())) {
        std::fputs("cannot set the location\n", stderr);
        return 1;
    }
    const std::string expectedPath = GetDBPath();

    std::atomic<bool> done{false};
    bool updated = false;
    const Clock::time_point start = Clock::now();
    Clock::duration updateTook{};
    std::thread update([&] {
        updated = UpdateValueinDB("INSERT INTO t VALUES (1);");
        updateTook = Clock::now() - start;
        done.store(true);
    });
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr);
    });

    long long calls = 0;
    Clock::duration longestPath{};
    Clock::duration longestError{};
    bool rightAnswers = true;
    while (!done.load()) {
        Clock::time_point before = Clock::now();
        const std::string dbPath = GetDBPath();
        Clock::time_point after = Clock::now();
        longestPath = std::max(longestPath, after - before);
        before = Clock::now();
        const std::string reason = QuorvelLastError();
        after = Clock::now();
        longestError = std::max(longestError, after - before);
        rightAnswers = rightAnswers && dbPath == expectedPath && reason.empty();
        ++calls;
    }
    update.join();
    release.join();
    sqlite3_stmt* count = nullptr;
    long long rows = -1;
    if (sqlite3_prepare_v2(holder, "SELECT count(*) FROM t;", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW) {
        rows = sqlite3_column_int64(count, 0);
    }
    sqlite3_finalize(count);
    sqlite3_close(holder);
    std::printf("calls=%lld longest_path_us=%lld longest_error_us=%lld update_ms=%lld updated=%d rows=%lld\n", calls,
                Microseconds(longestPath), Microseconds(longestError), Microseconds(updateTook) / 1000,
                updated ? 1 : 0, rows);
    return updated && rows == 2 && rightAnswers ? 0 : 1;
}
