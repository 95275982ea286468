// A host process for the many-process tests.  It links the shared library
// the way any host does and drives one database through the exports.
//
//   quorvel_worker writer FOLDER NAME FIRST COUNT
//       inserts the keys FIRST .. FIRST+COUNT-1, one UpdateValueinDB call
//       each, and writes "KEY END DURATION\n" to standard output for every
//       call that returned true: END is when the call returned and DURATION
//       how long it took, both in microseconds of the monotonic clock, which
//       all processes share.  Exit status 0 when every call returned true, 1 at
//       the first false.
//   quorvel_worker reader FOLDER NAME
//       calls CountRowsinDB and GetDATAfromDB in turn until its standard
//       input is closed, then writes the number of rounds.  Exit status 0,
//       or 3 when the row count ever went down or the two reads disagree.
#include "quorvel.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int Usage()
{
    std::fputs("usage: quorvel_worker writer FOLDER NAME FIRST COUNT | reader FOLDER NAME\n", stderr);
    return 2;
}

long long MonotonicMicroseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// One write(2) per line: a line to a pipe is never split, even when the
// process is killed right after.
void Acknowledge(long long key, long long end, long long duration)
{
    const std::string line = std::to_string(key) + " " + std::to_string(end) + " " + std::to_string(duration) + "\n";
    if (write(STDOUT_FILENO, line.data(), line.size()) < 0) {
        std::_Exit(4);
    }
}

int RunWriter(long long first, long long count)
{
    for (long long key = first; key < first + count; ++key) {
        const std::string sql =
            "INSERT INTO keys(key, writer) VALUES (" + std::to_string(key) + ", " + std::to_string(getpid()) + ");";
        const long long start = MonotonicMicroseconds();
        if (!UpdateValueinDB(sql.c_str())) {
            std::fprintf(stderr, "insert of key %lld returned false\n", key);
            return 1;
        }
        const long long end = MonotonicMicroseconds();
        Acknowledge(key, end, end - start);
    }
    return 0;
}

bool InputClosed()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0) {
        return false;
    }
    char byte;
    return read(STDIN_FILENO, &byte, 1) <= 0;
}

int RunReader()
{
    std::int64_t lastCount = 0;
    long long rounds = 0;
    while (!InputClosed()) {
        const std::int64_t count = CountRowsinDB("SELECT count(*) FROM keys;");
        const std::int64_t later = std::atoll(GetDATAfromDB("SELECT count(*) FROM keys;"));
        if (count < lastCount || later < count) {
            std::fprintf(stderr, "row count went from %lld to %lld, then %lld\n", static_cast<long long>(lastCount),
                         static_cast<long long>(count), static_cast<long long>(later));
            return 3;
        }
        lastCount = later;
        ++rounds;
    }
    std::printf("%lld\n", rounds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        return Usage();
    }
    const std::string mode = argv[1];
    if (!SetDBPath(argv[3]) || !SetCustomPath(argv[2])) {
        return 2;
    }
    if (mode == "writer" && argc == 6) {
        return RunWriter(std::atoll(argv[4]), std::atoll(argv[5]));
    }
    if (mode == "reader" && argc == 4) {
        return RunReader();
    }
    return Usage();
}
