// Windows platform layer: the roaming application-data folder from the
// shell, folders made with CreateDirectoryW, pauses that wait on a
// condition variable with the call lock (SleepConditionVariableSRW), so
// that WakePauses ends them early.
#include "platform/Platform.h"
#include "platform/windows/WideText.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <new>

#if defined(__GLIBCXX__)
namespace __gnu_cxx {
// libstdc++'s own hook (eh_alloc.cc) that frees its emergency exception
// buffer; it is what valgrind calls at exit on Linux.
void __freeres() noexcept;
}  // namespace __gnu_cxx
#endif

namespace quorvel {

namespace {

// CSIDL_APPDATA with CSIDL_FLAG_CREATE: the roaming folder, created when missing.
constexpr int kRoamingAppDataCreate = 0x801A;

class WindowsPlatform final : public IPlatform {
public:
    std::optional<std::string> UserDataFolder() override
    {
        wchar_t appDataBuffer[MAX_PATH] = {};
        // Only S_OK counts: S_FALSE and every error code are failures.
        if (SHGetFolderPathW(nullptr, kRoamingAppDataCreate, nullptr, SHGFP_TYPE_CURRENT, appDataBuffer) != S_OK) {
            return std::nullopt;
        }
        // SQLite reads file names as UTF-8, so the folder is handed on in
        // UTF-8 whatever characters the user's profile path holds.
        return Utf8FromWide(appDataBuffer);
    }

    void CreateFolder(const std::string& path) override
    {
        CreateDirectoryW(WideFromUtf8(path).c_str(), nullptr);
    }

    void Pause(std::chrono::milliseconds duration, const PauseEnd& endEarly) override;
};

// At namespace scope, not inside NativePlatform(): the object has no state
// and is initialised before the library runs any code, so no first-use
// guard is needed.  That guard would go through the statically linked
// winpthread, which keeps a TLS slot and two handles for every load of the
// DLL that FreeLibrary never gives back.  It is never destroyed (see
// NeverDestroyed).
NeverDestroyed<WindowsPlatform> nativePlatform;

// A slim reader/writer lock: SRWLOCK_INIT is a constant, and the lock owns
// no kernel object, so there is nothing to create at load or free at unload.
SRWLOCK callLock = SRWLOCK_INIT;

// Set by DllMain when the process detach comes from the process ending.
volatile LONG processEnding = 0;

}  // namespace

IPlatform& NativePlatform()
{
    return nativePlatform.object;
}

void LockCalls() noexcept
{
    AcquireSRWLockExclusive(&callLock);
}

void UnlockCalls() noexcept
{
    ReleaseSRWLockExclusive(&callLock);
}

bool TryLockCalls() noexcept
{
    return TryAcquireSRWLockExclusive(&callLock) != 0;
}

namespace {
// Wakes the pauses to ask their PauseEnd again: waited on with the call
// lock; CONDITION_VARIABLE_INIT is a constant and owns no kernel object.
CONDITION_VARIABLE pauseEnded = CONDITION_VARIABLE_INIT;
}  // namespace

void WindowsPlatform::Pause(std::chrono::milliseconds duration, const PauseEnd& endEarly)
{
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(duration.count());
    AcquireSRWLockExclusive(&callLock);
    for (ULONGLONG now = GetTickCount64(); !endEarly() && now < deadline; now = GetTickCount64()) {
        SleepConditionVariableSRW(&pauseEnded, &callLock, static_cast<DWORD>(deadline - now), 0);
    }
    ReleaseSRWLockExclusive(&callLock);
}

void WakePauses() noexcept
{
    WakeAllConditionVariable(&pauseEnded);
}

void KeepCallLockAcrossForks(bool (*)() noexcept, void (*)() noexcept) noexcept
{
    // Windows has no fork.
}

std::uint64_t CurrentProcessId() noexcept
{
    return GetCurrentProcessId();
}

namespace {
struct LibraryThreadStart {
    void (*run)() noexcept;
    HMODULE module;
};

DWORD WINAPI RunLibraryThread(LPVOID parameter)
{
    const LibraryThreadStart start = *static_cast<LibraryThreadStart*>(parameter);
    delete static_cast<LibraryThreadStart*>(parameter);
    start.run();
    // The reference taken for this thread goes as the thread ends: the DLL
    // is unmapped only after this thread has left its code.
    FreeLibraryAndExitThread(start.module, 0);
}
}  // namespace

bool StartLibraryThread(void (*run)() noexcept) noexcept
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RunLibraryThread),
                            &module)) {
        return false;
    }
    auto* start = new (std::nothrow) LibraryThreadStart{run, module};
    if (start == nullptr) {
        FreeLibrary(module);
        return false;
    }
    const HANDLE thread = CreateThread(nullptr, 0, RunLibraryThread, start, 0, nullptr);
    if (thread == nullptr) {
        delete start;
        FreeLibrary(module);
        return false;
    }
    CloseHandle(thread);
    return true;
}

void JoinLibraryThread() noexcept
{
    // Never waited for: the thread holds its own reference to the DLL.
}

void ForgetLibraryThread() noexcept
{
}

bool ProcessIsEnding() noexcept
{
    return InterlockedCompareExchange(&processEnding, 0, 0) != 0;
}

namespace {
// A TLS index of the system's own (not the compiler's emulated TLS, whose
// per-thread destructor lives in this DLL and would run after an unload).
DWORD threadSlot = TLS_OUT_OF_INDEXES;
ThreadEndCallback threadEndCallback = nullptr;
}  // namespace

bool CreateThreadSlot(ThreadEndCallback onThreadEnd) noexcept
{
    if (threadSlot == TLS_OUT_OF_INDEXES) {
        threadSlot = TlsAlloc();
        threadEndCallback = onThreadEnd;
    }
    return threadSlot != TLS_OUT_OF_INDEXES;
}

void DeleteThreadSlot() noexcept
{
    if (threadSlot != TLS_OUT_OF_INDEXES) {
        TlsFree(threadSlot);
        threadSlot = TLS_OUT_OF_INDEXES;
        threadEndCallback = nullptr;
    }
}

void* ThreadSlotValue() noexcept
{
    return threadSlot != TLS_OUT_OF_INDEXES ? TlsGetValue(threadSlot) : nullptr;
}

bool SetThreadSlotValue(void* value) noexcept
{
    return threadSlot != TLS_OUT_OF_INDEXES && TlsSetValue(threadSlot, value) != 0;
}

// A thread of the host ends while the library is loaded.
void NoteThreadEnd() noexcept
{
    if (threadEndCallback != nullptr) {
        if (void* value = ThreadSlotValue()) {
            threadEndCallback(value);
        }
    }
}


std::optional<std::string> EnvironmentSetting(const char* name)
{
    const std::wstring wideName = WideFromUtf8(name);
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return Utf8FromWide(value);
        }
        value.resize(length);  // the size it needs, its NUL included
    }
}

std::optional<FileIdentity> IdentityOf(const std::string& path)
{
    // No access asked and every sharing mode allowed: the file stays free
    // for SQLite and for any other process.
    const HANDLE file = CreateFileW(WideFromUtf8(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const BOOL read = GetFileInformationByHandle(file, &information);
    CloseHandle(file);
    if (!read) {
        return std::nullopt;
    }
    return FileIdentity{information.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

bool NothingAt(const std::string& path)
{
    if (GetFileAttributesW(WideFromUtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool IsAbsolutePath(const std::string& path)
{
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    const bool drive = path.size() >= 3 && path[1] == ':' && separator(path[2]);
    const bool share = path.size() >= 2 && separator(path[0]) && separator(path[1]);
    return drive || share;
}

void AppendToPrivateFile(const std::string& path, const std::string& text) noexcept
{
    // The file takes the folder's access rules, as any file the user makes.
    try {
        if (FILE* file = _wfopen(WideFromUtf8(path).c_str(), L"ab")) {
            (void)std::fputs(text.c_str(), file);
            (void)std::fclose(file);
        }
    } catch (...) {
        // No memory for the wide name: nothing is written.
    }
}

bool WriteToDebugger(const std::string& text) noexcept
{
    try {
        OutputDebugStringW(WideFromUtf8(text).c_str());
    } catch (...) {
        // No memory for the wide text: nothing is written.
    }
    return true;
}

bool FileNameFitsIn(const std::string& folder, const std::string& fileName)
{
    // The longest name the folder's volume takes, in UTF-16 units; unknown
    // (a folder that is missing, a volume that does not answer) lets the
    // open decide.
    const std::wstring wideFolder = WideFromUtf8(folder);
    std::wstring volume(wideFolder.size() + 2, L'\0');
    if (!GetVolumePathNameW(wideFolder.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
        return true;
    }
    DWORD longestName = 0;
    if (!GetVolumeInformationW(volume.c_str(), nullptr, 0, nullptr, &longestName, nullptr, nullptr, 0) ||
        longestName == 0) {
        return true;
    }
    return WideFromUtf8(fileName).size() <= longestName;
}

namespace {

bool IsDeviceStem(std::string stem)
{
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$") {
        return true;
    }
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

}  // namespace

std::optional<std::string> WhyNotAFileName(const std::string& path)
{
    // \\.\ (and //./) opens devices and pipes, never a file of a folder.
    if (path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] == '.' && IsSeparator(path[3])) {
        return "the path lies in the device namespace (\\\\.\\)";
    }
    const size_t separator = path.find_last_of("\\/");
    const size_t start = separator == std::string::npos ? 0 : separator + 1;
    // The last part up to its first dot (an extension does not stop a
    // device name being one), without the spaces and colon Windows also
    // passes over.
    const size_t dot = path.find('.', start);
    std::string stem = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == ':')) {
        stem.pop_back();
    }
    if (IsDeviceStem(stem)) {
        return "the file name is a device name";
    }
    // A drive's colon ("C:", "\\?\C:") is the only one a file's path has.
    size_t root = 0;
    if (path.size() >= 2 && path[1] == ':') {
        root = 2;
    } else if (path.compare(0, 4, "\\\\?\\") == 0 && path.size() >= 6 && path[5] == ':') {
        root = 6;
    }
    if (path.find(':', root) != std::string::npos) {
        return "a ':' in the path names an alternate data stream, not a file";
    }
    if (start < path.size() && (path.back() == '.' || path.back() == ' ')) {
        return "the file name ends with a dot or a space, which Windows drops from the file's real name";
    }
    return std::nullopt;
}

void ReleaseRuntimeAtUnload() noexcept
{
#if defined(__GLIBCXX__)
    // The C++ runtime is linked into Quorvel.dll, and with it the buffer it
    // keeps for throwing exceptions when memory runs out (about 73 KiB),
    // allocated at every load and never freed: FreeLibrary would leave it
    // behind each time.  No exception can be in flight here.
    __gnu_cxx::__freeres();
#endif
}

}  // namespace quorvel

// The C runtime's DLL entry point calls this before it runs the library's
// static destructors at a process detach, and at every thread's end.  lpReserved is non-null when the
// detach comes from the process ending (ExitProcess): every other thread has
// been ended by then, perhaps inside a call and holding the lock, so the
// unload sequence must neither take the lock nor touch what that call used.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        InterlockedExchange(&quorvel::processEnding, 1);
    } else if (reason == DLL_THREAD_DETACH) {
        quorvel::NoteThreadEnd();
    }
    return TRUE;
}
