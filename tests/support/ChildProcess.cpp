#include "support/ChildProcess.h"

#include <sstream>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace quorvel::test {

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(2);
}  // namespace

#if defined(_WIN32)

namespace {

std::wstring Widen(const std::string& text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size);
    wide.resize(wide.size() - 1);
    return wide;
}

// One argument, quoted the way the C runtime's command-line parser reads it
// back: backslashes are literal unless they come before a quote.
std::wstring Quoted(const std::wstring& argument)
{
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

}  // namespace

struct ChildProcess::Handles {
    PROCESS_INFORMATION info{};
    HANDLE toChild = nullptr;
    HANDLE fromChild = nullptr;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments)
    : handles_(new Handles)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr;
    HANDLE childOut = nullptr;
    if (!CreatePipe(&childIn, &handles_->toChild, &inherit, 0) ||
        !CreatePipe(&handles_->fromChild, &childOut, &inherit, 0)) {
        delete handles_;
        throw std::runtime_error("cannot make pipes for a child process");
    }
    SetHandleInformation(handles_->toChild, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(handles_->fromChild, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring command = Quoted(Widen(program));
    for (const std::string& argument : arguments) {
        command += L" " + Quoted(Widen(argument));
    }
    // Under Wine a start of a program that starts fine every other time has
    // been seen to fail once in a long run; a few more tries ride it out, and
    // a start that keeps failing says why.
    constexpr int kStartTries = 5;
    BOOL started = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < kStartTries && !started; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                 &handles_->info);
        error = started ? 0 : GetLastError();
    }
    CloseHandle(childIn);
    CloseHandle(childOut);
    if (!started) {
        CloseHandle(handles_->toChild);
        CloseHandle(handles_->fromChild);
        delete handles_;
        throw std::runtime_error("cannot start " + program + " (error " + std::to_string(error) + ")");
    }
}

ChildProcess::~ChildProcess()
{
    if (!ended_) {
        Kill();
        Wait();
    }
    CloseInput();
    if (handles_->fromChild != nullptr) {
        CloseHandle(handles_->fromChild);
    }
    CloseHandle(handles_->info.hProcess);
    CloseHandle(handles_->info.hThread);
    delete handles_;
}

void ChildProcess::Write(const std::string& text)
{
    DWORD written = 0;
    if (handles_->toChild != nullptr) {
        ::WriteFile(handles_->toChild, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

void ChildProcess::CloseInput()
{
    if (handles_->toChild != nullptr) {
        CloseHandle(handles_->toChild);
        handles_->toChild = nullptr;
    }
}

void ChildProcess::Kill()
{
    if (!ended_) {
        TerminateProcess(handles_->info.hProcess, 137);
    }
}

void ChildProcess::Drain(bool block)
{
    while (handles_->fromChild != nullptr) {
        DWORD available = 0;
        if (!PeekNamedPipe(handles_->fromChild, nullptr, 0, nullptr, &available, nullptr)) {
            CloseHandle(handles_->fromChild);  // every writer end is closed
            handles_->fromChild = nullptr;
            outputOpen_ = false;
            return;
        }
        if (available == 0) {
            if (!block) {
                return;
            }
            std::this_thread::sleep_for(kPollInterval);
            continue;
        }
        char buffer[4096];
        DWORD got = 0;
        ::ReadFile(handles_->fromChild, buffer, available < sizeof(buffer) ? available : sizeof(buffer), &got, nullptr);
        output_.append(buffer, got);
    }
}

int ChildProcess::Wait(Clock::time_point deadline)
{
    while (!ended_) {
        Drain(false);
        if (WaitForSingleObject(handles_->info.hProcess, 0) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(handles_->info.hProcess, &code);
            status_ = static_cast<int>(code);
            ended_ = true;
            break;
        }
        if (Clock::now() >= deadline) {
            Kill();
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    Drain(true);
    return status_;
}

#else

struct ChildProcess::Handles {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments)
    : handles_(new Handles)
{
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        delete handles_;
        throw std::runtime_error("cannot make pipes for a child process");
    }
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        delete handles_;
        throw std::runtime_error("cannot make pipes for a child process");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);

    std::vector<std::string> copies = arguments;
    std::string path = program;
    std::vector<char*> argv{path.data()};
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&handles_->pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    handles_->toChild = input[1];
    handles_->fromChild = output[0];
    fcntl(handles_->fromChild, F_SETFL, fcntl(handles_->fromChild, F_GETFL) | O_NONBLOCK);
    if (spawned != 0) {
        close(handles_->toChild);
        close(handles_->fromChild);
        delete handles_;
        throw std::runtime_error("cannot start " + program);
    }
}

ChildProcess::~ChildProcess()
{
    if (!ended_) {
        Kill();
        Wait();
    }
    CloseInput();
    if (handles_->fromChild >= 0) {
        close(handles_->fromChild);
    }
    delete handles_;
}

void ChildProcess::Write(const std::string& text)
{
    if (handles_->toChild >= 0) {
        const ssize_t written = write(handles_->toChild, text.data(), text.size());
        (void)written;  // a child that has gone shows in its exit status
    }
}

void ChildProcess::CloseInput()
{
    if (handles_->toChild >= 0) {
        close(handles_->toChild);
        handles_->toChild = -1;
    }
}

void ChildProcess::Kill()
{
    if (!ended_) {
        ::kill(handles_->pid, SIGKILL);
    }
}

void ChildProcess::Drain(bool block)
{
    while (handles_->fromChild >= 0) {
        char buffer[4096];
        const ssize_t got = read(handles_->fromChild, buffer, sizeof(buffer));
        if (got > 0) {
            output_.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got == 0) {  // every writer end is closed
            close(handles_->fromChild);
            handles_->fromChild = -1;
            outputOpen_ = false;
            return;
        }
        if (!block) {
            return;
        }
        pollfd ready{handles_->fromChild, POLLIN, 0};
        poll(&ready, 1, 100);
    }
}

int ChildProcess::Wait(Clock::time_point deadline)
{
    while (!ended_) {
        Drain(false);
        int status = 0;
        if (waitpid(handles_->pid, &status, WNOHANG) == handles_->pid) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            ended_ = true;
            break;
        }
        if (Clock::now() >= deadline) {
            Kill();
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    Drain(true);
    return status_;
}

#endif

const std::string& ChildProcess::WaitForOutput(size_t count)
{
    for (;;) {
        Drain(false);
        if (output_.size() >= count || !outputOpen_ || ended_) {
            return output_;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

const std::string& ChildProcess::Output()
{
    Drain(false);
    return output_;
}

std::vector<long long> ChildProcess::OutputNumbers()
{
    std::vector<long long> numbers;
    for (const std::vector<long long>& row : OutputRows()) {
        numbers.push_back(row.empty() ? 0 : row.front());
    }
    return numbers;
}

std::vector<std::vector<long long>> ChildProcess::OutputRows()
{
    const std::string& text = Output();
    std::vector<std::vector<long long>> rows;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::istringstream fields(text.substr(start, end - start));
        rows.emplace_back();
        for (long long field; fields >> field;) {
            rows.back().push_back(field);
        }
    }
    return rows;
}

}  // namespace quorvel::test
