// Worker processes for the many-process tests (POSIX only): started from the
// quorvel_worker program with a pipe to standard input and one from standard
// output, stopped by closing the input or by SIGKILL.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvel::test {

class WorkerProcess {
public:
    explicit WorkerProcess(const std::vector<std::string>& arguments);
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Closes the worker's standard input (a reader's signal to stop).
    void CloseInput();
    // Sends SIGKILL.
    void Kill();
    // Waits for the worker to end, killing it once `deadline` has passed.
    // Returns its exit status, or 128 + the signal that ended it.
    int Wait(std::chrono::steady_clock::time_point deadline);
    // Reads what the worker has written so far; call after Wait for all.
    const std::string& Output();

    // The complete lines of the output, each read as the integer it starts
    // with.
    std::vector<long long> OutputNumbers();
    // The complete lines of the output, each read as integers separated by
    // white space.
    std::vector<std::vector<long long>> OutputRows();

private:
    void Drain(bool block);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string text_;
    std::optional<int> status_;
};

// The worker program, and a setting read from the environment.
const char* WorkerProgram();
int Setting(const char* name, int fallback);

}  // namespace quorvel::test
