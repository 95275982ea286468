// The test program started again as a helper process that holds a lock.
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <stdexcept>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quorvel::test {

std::string SelfPath()
{
#if defined(_WIN32)
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string path(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), path.data(), size, nullptr, nullptr);
    return path;
#else
    std::vector<char> buffer(4096);
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return length > 0 ? std::string(buffer.data(), static_cast<size_t>(length)) : std::string();
#endif
}

bool ExecuteInAnotherProcess(const std::string& databasePath, const std::string& sql)
{
    ChildProcess helper(SelfPath(), {"--run-sql", databasePath, sql});
    helper.CloseInput();
    return helper.Wait() == 0;
}

struct LockHolder::Process {
    ChildProcess child;
};

LockHolder::LockHolder(const std::string& databasePath, Mode mode, int holdMilliseconds)
    : process_(new Process{ChildProcess(SelfPath(), {"--hold-lock", databasePath,
                                                     mode == Mode::Exclusive ? "exclusive" : "reserved",
                                                     std::to_string(holdMilliseconds)})})
{
    if (process_->child.WaitForOutput(5).rfind("ready", 0) != 0) {
        delete process_;
        throw std::runtime_error("the lock helper did not take its lock");
    }
}

int LockHolder::Release()
{
    if (!exitStatus_) {
        process_->child.Write("go\n");
        process_->child.CloseInput();
    }
    return Wait();
}

int LockHolder::Wait()
{
    if (!exitStatus_) {
        exitStatus_ = process_->child.Wait();
    }
    return *exitStatus_;
}

LockHolder::~LockHolder()
{
    Release();
    delete process_;
}

}  // namespace quorvel::test
