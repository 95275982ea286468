// Starting the test program again as a helper process, with pipes to its
// standard input and output.
#include "support/TestSupport.h"

#include <stdexcept>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace quorvel::test {

#if defined(_WIN32)

std::string SelfPath()
{
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string path(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), path.data(), size, nullptr, nullptr);
    return path;
}

struct LockHolder::Process {
    PROCESS_INFORMATION info{};
    HANDLE toChild = nullptr;
    HANDLE fromChild = nullptr;
};

namespace {
std::wstring Widen(const std::string& text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size);
    wide.resize(wide.size() - 1);
    return wide;
}
}  // namespace

LockHolder::LockHolder(const std::string& databasePath, Mode mode, int holdMilliseconds) : process_(new Process)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr;
    HANDLE childOut = nullptr;
    CreatePipe(&childIn, &process_->toChild, &inherit, 0);
    CreatePipe(&process_->fromChild, &childOut, &inherit, 0);
    SetHandleInformation(process_->toChild, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(process_->fromChild, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring command = L"\"" + Widen(SelfPath()) + L"\" --hold-lock \"" + Widen(databasePath) + L"\" " +
                           (mode == Mode::Exclusive ? L"exclusive " : L"reserved ") +
                           std::to_wstring(holdMilliseconds);
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process_->info)) {
        throw std::runtime_error("cannot start the lock helper");
    }
    CloseHandle(childIn);
    CloseHandle(childOut);
    char ready[6] = {};
    DWORD read = 0;
    ::ReadFile(process_->fromChild, ready, 6, &read, nullptr);
    if (std::string(ready, read).rfind("ready", 0) != 0) {
        throw std::runtime_error("the lock helper did not take its lock");
    }
}

int LockHolder::Release()
{
    if (!exitStatus_) {
        DWORD written = 0;
        ::WriteFile(process_->toChild, "go\n", 3, &written, nullptr);
        CloseHandle(process_->toChild);
        process_->toChild = nullptr;
    }
    return Wait();
}

int LockHolder::Wait()
{
    if (!exitStatus_) {
        WaitForSingleObject(process_->info.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process_->info.hProcess, &code);
        exitStatus_ = static_cast<int>(code);
    }
    return *exitStatus_;
}

LockHolder::~LockHolder()
{
    Release();
    CloseHandle(process_->info.hProcess);
    CloseHandle(process_->info.hThread);
    CloseHandle(process_->fromChild);
    delete process_;
}

#else

std::string SelfPath()
{
    std::vector<char> buffer(4096);
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return length > 0 ? std::string(buffer.data(), static_cast<size_t>(length)) : std::string();
}

struct LockHolder::Process {
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

LockHolder::LockHolder(const std::string& databasePath, Mode mode, int holdMilliseconds) : process_(new Process)
{
    int input[2];
    int output[2];
    if (pipe(input) != 0 || pipe(output) != 0) {
        throw std::runtime_error("cannot make pipes for the lock helper");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);

    const std::string self = SelfPath();
    const std::string holdText = std::to_string(holdMilliseconds);
    std::vector<char*> arguments = {const_cast<char*>(self.c_str()), const_cast<char*>("--hold-lock"),
                                    const_cast<char*>(databasePath.c_str()),
                                    const_cast<char*>(mode == Mode::Exclusive ? "exclusive" : "reserved"),
                                    const_cast<char*>(holdText.c_str()), nullptr};
    const int spawned = posix_spawn(&process_->pid, self.c_str(), &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    process_->toChild = input[1];
    process_->fromChild = output[0];
    if (spawned != 0) {
        throw std::runtime_error("cannot start the lock helper");
    }
    char ready[6] = {};
    const ssize_t got = read(process_->fromChild, ready, sizeof(ready));
    if (got < 5 || std::string(ready, 5) != "ready") {
        throw std::runtime_error("the lock helper did not take its lock");
    }
}

int LockHolder::Release()
{
    if (!exitStatus_ && process_->toChild >= 0) {
        const ssize_t written = write(process_->toChild, "go\n", 3);
        (void)written;
        close(process_->toChild);
        process_->toChild = -1;
    }
    return Wait();
}

int LockHolder::Wait()
{
    if (!exitStatus_) {
        int status = 0;
        waitpid(process_->pid, &status, 0);
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *exitStatus_;
}

LockHolder::~LockHolder()
{
    Release();
    if (process_->fromChild >= 0) {
        close(process_->fromChild);
    }
    delete process_;
}

#endif

}  // namespace quorvel::test
