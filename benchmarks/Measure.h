// Small measuring helpers shared by the benchmark programs (Linux only).
#ifndef QUORVEL_BENCH_MEASURE_H
#define QUORVEL_BENCH_MEASURE_H

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace bench {

// Reads a small /proc file into `text` with plain system calls: stdio would
// allocate (and touch) memory of its own in the middle of a measurement.
inline bool ReadProcFile(const char* path, char* text, size_t size)
{
    const int file = ::open(path, O_RDONLY);
    if (file < 0) {
        return false;
    }
    const ssize_t got = ::read(file, text, size - 1);
    ::close(file);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    return true;
}

// The resident size now, from /proc/self/statm.
inline long ResidentKiB()
{
    char text[128] = {};
    if (!ReadProcFile("/proc/self/statm", text, sizeof(text))) {
        return 0;
    }
    char* afterSize = nullptr;
    std::strtol(text, &afterSize, 10);
    const long residentPages = std::strtol(afterSize, nullptr, 10);
    return residentPages * (sysconf(_SC_PAGESIZE) / 1024);
}

// The highest resident size since the start or the last ResetPeakResident()
// (VmHWM in /proc/self/status).
inline long PeakResidentKiB()
{
    char text[4096] = {};
    if (!ReadProcFile("/proc/self/status", text, sizeof(text))) {
        return 0;
    }
    const char* line = std::strstr(text, "VmHWM:");
    return line != nullptr ? std::strtol(line + 6, nullptr, 10) : 0;
}

// Sets the peak back to the resident size now (Linux 4.0 and later); false
// when the kernel does not allow it, and the peak then counts from the start.
inline bool ResetPeakResident()
{
    const int file = ::open("/proc/self/clear_refs", O_WRONLY);
    if (file < 0) {
        return false;
    }
    const bool done = ::write(file, "5", 1) == 1;
    ::close(file);
    return done;
}

inline long long MonotonicMicroseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace bench

#endif
