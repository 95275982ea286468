#include "reliability/WorkerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvel::test {

const char* WorkerProgram()
{
    return QUORVEL_WORKER_FILE;
}

int Setting(const char* name, int fallback)
{
    const char* value = std::getenv(name);
    const int parsed = value != nullptr ? std::atoi(value) : 0;
    return parsed > 0 ? parsed : fallback;
}

WorkerProcess::WorkerProcess(const std::vector<std::string>& arguments)
{
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make pipes for a worker");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);

    std::vector<char*> argv;
    std::string program = WorkerProgram();
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    input_ = input[1];
    output_ = output[0];
    fcntl(output_, F_SETFL, fcntl(output_, F_GETFL) | O_NONBLOCK);
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
}

WorkerProcess::~WorkerProcess()
{
    if (pid_ > 0 && !status_) {
        Kill();
        Wait(std::chrono::steady_clock::now());
    }
    CloseInput();
    if (output_ >= 0) {
        close(output_);
    }
}

void WorkerProcess::CloseInput()
{
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

void WorkerProcess::Kill()
{
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
    }
}

void WorkerProcess::Drain(bool block)
{
    if (output_ < 0) {
        return;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(output_, buffer, sizeof(buffer));
        if (got > 0) {
            text_.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got == 0) {  // every writer end is closed
            close(output_);
            output_ = -1;
            return;
        }
        if (!block) {
            return;
        }
        pollfd ready{output_, POLLIN, 0};
        poll(&ready, 1, 100);
    }
}

int WorkerProcess::Wait(std::chrono::steady_clock::time_point deadline)
{
    while (!status_) {
        Drain(false);
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Drain(true);
    return *status_;
}

const std::string& WorkerProcess::Output()
{
    Drain(false);
    return text_;
}

std::vector<long long> WorkerProcess::OutputNumbers()
{
    const std::string& text = Output();
    std::vector<long long> numbers;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        numbers.push_back(std::atoll(text.c_str() + start));
    }
    return numbers;
}

std::vector<std::vector<long long>> WorkerProcess::OutputRows()
{
    std::istringstream lines(Output());
    std::vector<std::vector<long long>> rows;
    for (std::string line; std::getline(lines, line) && !lines.eof();) {
        std::istringstream fields(line);
        rows.emplace_back();
        for (long long field; fields >> field;) {
            rows.back().push_back(field);
        }
    }
    return rows;
}

}  // namespace quorvel::test
