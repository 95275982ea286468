// A program started as a child process with a pipe to its standard input
// and one from its standard output (its standard error is the suite's).
// The busy tests' lock holder and the many-process tests' workers are both
// such children.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::test {

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    // Starts PROGRAM (a UTF-8 path) with ARGUMENTS; throws when it cannot.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
    // Kills the child if it is still running and waits for it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes to the child's standard input.
    void Write(const std::string& text);
    // Closes the child's standard input (the end of its input).
    void CloseInput();
    // Ends the child at once (SIGKILL; TerminateProcess on Windows).
    void Kill();
    // Waits for the child to end, killing it once `deadline` has passed.
    // Returns its exit status; on POSIX 128 + the signal that ended it.
    int Wait(Clock::time_point deadline = Clock::time_point::max());
    // Waits until the output holds at least `count` bytes or the child has
    // closed it; returns the output so far.
    const std::string& WaitForOutput(size_t count);
    // What the child has written so far; after Wait, all of it.
    const std::string& Output();

    // The complete lines of the output, each read as the integer it starts
    // with.
    std::vector<long long> OutputNumbers();
    // The complete lines of the output, each read as integers separated by
    // white space.
    std::vector<std::vector<long long>> OutputRows();

private:
    struct Handles;
    // Reads what is there; with `block`, until the child closes its output.
    void Drain(bool block);

    Handles* handles_;
    std::string output_;
    bool outputOpen_ = true;  // until the child closes its end
    bool ended_ = false;
    int status_ = 0;
};

}  // namespace quorvel::test
