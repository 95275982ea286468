// Windows platform layer: the roaming application-data folder from the
// shell, folders made with CreateDirectoryW, pauses that wait on a
// condition variable with the call lock (SleepConditionVariableSRW), so
// that WakePauses ends them early, and end at their deadline by the
// performance counter, the last moment on a high-resolution timer.
#include "platform/Platform.h"
#include "platform/windows/WideText.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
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

namespace {

// Not in every MinGW-w64 header: a timer that keeps to about a millisecond
// without raising the system's timer resolution (Windows 10 1803 and later).
#if !defined(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION)
constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002;
#endif

// What a wait on the condition variable may overrun by: the system's timer
// tick (15.6 ms by default).  The last part of a pause waits on a precise
// timer instead.
constexpr LONGLONG kTickMicroseconds = 16000;

LONGLONG CounterNow() noexcept
{
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

LONGLONG CounterFrequency() noexcept
{
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

// Counter ticks as microseconds, and back, without overflow for any pause.
LONGLONG MicrosecondsOf(LONGLONG ticks, LONGLONG frequency) noexcept
{
    return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
}

LONGLONG TicksOf(std::chrono::milliseconds duration, LONGLONG frequency) noexcept
{
    const LONGLONG count = duration.count();
    return count / 1000 * frequency + count % 1000 * frequency / 1000;
}

// Blocks for MICROSECONDS on a high-resolution waitable timer; false, at
// once, where the system has none.
bool WaitOnPreciseTimer(LONGLONG microseconds) noexcept
{
    const HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                                TIMER_MODIFY_STATE | SYNCHRONIZE);
    if (timer == nullptr) {
        return false;
    }
    LARGE_INTEGER due{};
    due.QuadPart = -microseconds * 10;  // relative, in units of 100 ns
    const bool waited = SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0 &&
                        WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0;
    CloseHandle(timer);
    return waited;
}

// A wait on the condition variable, in whole milliseconds, of MICROSECONDS
// rounded up (never INFINITE).
DWORD WaitMilliseconds(LONGLONG microseconds) noexcept
{
    constexpr LONGLONG kLongest = INFINITE - 1;
    return static_cast<DWORD>(std::min<LONGLONG>((microseconds + 999) / 1000, kLongest));
}

}  // namespace

void WindowsPlatform::Pause(std::chrono::milliseconds duration, const PauseEnd& endEarly)
{
    // The deadline by the performance counter: GetTickCount64 moves in
    // steps of the timer tick, and a pause of 1 ms measured by it lasted a
    // whole tick (15 ms under Wine).
    // At most a day, so that the deadline's arithmetic never overflows
    // whatever the caller asks.
    constexpr std::chrono::milliseconds kLongestPause = std::chrono::hours(24);
    const LONGLONG frequency = CounterFrequency();
    const LONGLONG deadline =
        CounterNow() + TicksOf(std::clamp(duration, std::chrono::milliseconds(0), kLongestPause), frequency);
    AcquireSRWLockExclusive(&callLock);
    for (;;) {
        if (endEarly()) {
            break;
        }
        const LONGLONG left = MicrosecondsOf(deadline - CounterNow(), frequency);
        if (left <= 0) {
            break;
        }
        if (left <= kTickMicroseconds) {
            // The last tick's worth on the precise timer, without the lock: a
            // wake in the meantime is seen when it ends, a tick at most later.
            ReleaseSRWLockExclusive(&callLock);
            const bool waited = WaitOnPreciseTimer(left);
            AcquireSRWLockExclusive(&callLock);
            if (waited) {
                continue;
            }
            SleepConditionVariableSRW(&pauseEnded, &callLock, WaitMilliseconds(left), 0);
            continue;
        }
        // Woken by WakePauses, or a tick or so before the deadline.
        SleepConditionVariableSRW(&pauseEnded, &callLock, WaitMilliseconds(left - kTickMicroseconds), 0);
    }
    ReleaseSRWLockExclusive(&callLock);
}

void WakePauses() noexcept
{
    WakeAllConditionVariable(&pauseEnded);
}

void KeepCallLockAcrossForks(bool (*)() noexcept, void (*)() noexcept, void (*)() noexcept,
                             void (*)() noexcept) noexcept
{
    // Windows has no fork.
}


namespace {
// The library's timer: a thread-pool timer of the process's default pool,
// made at its first start and closed at unload; all under the call lock.
// Between its looks nothing of the library runs for it and it holds no
// reference to the DLL, so FreeLibrary unloads the DLL whatever it waits
// for, and the unload waits for a look in progress (which never needs the
// loader lock: every SQLite function a look calls was bound by a data call
// before anything was kept).
PTP_TIMER libraryTimer = nullptr;
bool timerRunning = false;
TimerLook timerLook = nullptr;

// Sets TIMER to fire once, AFTER from now (at least 100 ns: a zero due
// time would be read as an absolute time long past, which fires at once
// too, but says less).
void ArmTimer(PTP_TIMER timer, std::chrono::milliseconds after) noexcept
{
    constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24);
    // A relative due time is negative, in units of 100 ns.
    const LONGLONG ticks = std::clamp(after, std::chrono::milliseconds(0), kLongestWait).count() * 10000;
    ULARGE_INTEGER due{};
    due.QuadPart = static_cast<ULONGLONG>(-std::max<LONGLONG>(ticks, 1));
    FILETIME dueTime{due.LowPart, due.HighPart};
    SetThreadpoolTimer(timer, &dueTime, 0, 0);
}

VOID CALLBACK OnLibraryTimer(PTP_CALLBACK_INSTANCE, PVOID, PTP_TIMER timer)
{
    AcquireSRWLockExclusive(&callLock);
    const std::optional<std::chrono::milliseconds> wait =
        timerRunning && timer == libraryTimer ? timerLook() : std::nullopt;
    if (wait && timerRunning && timer == libraryTimer) {
        ArmTimer(timer, *wait);
    } else {
        timerRunning = false;
    }
    ReleaseSRWLockExclusive(&callLock);
}
}  // namespace

bool StartLibraryTimer(TimerLook look, bool (*)() noexcept) noexcept
{
    // A thread's end cannot reach the timer safely (DllMain runs it under
    // the loader lock, racing the unload): the look's own limit of a
    // second covers it.
    if (timerRunning) {
        return true;
    }
    if (libraryTimer == nullptr) {
        libraryTimer = CreateThreadpoolTimer(OnLibraryTimer, nullptr, nullptr);
        if (libraryTimer == nullptr) {
            return false;
        }
    }
    timerLook = look;
    timerRunning = true;
    ArmTimer(libraryTimer, std::chrono::milliseconds(0));
    return true;
}

void WakeLibraryTimer() noexcept
{
    if (timerRunning) {
        ArmTimer(libraryTimer, std::chrono::milliseconds(0));
    }
}

void StopLibraryTimer() noexcept
{
    PTP_TIMER timer = libraryTimer;
    if (timer == nullptr) {
        return;
    }
    libraryTimer = nullptr;
    timerRunning = false;
    ReleaseSRWLockExclusive(&callLock);
    // No new callback is queued, the queued ones are cancelled, and one in
    // progress (waiting for the lock, or looking) is waited for.
    SetThreadpoolTimer(timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(timer, TRUE);
    CloseThreadpoolTimer(timer);
    AcquireSRWLockExclusive(&callLock);
}

void ForgetLibraryTimer() noexcept
{
    // Windows has no fork.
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


std::optional<FileState> StateOf(const std::string& path)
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
    const auto wide = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
    return FileState{
        FileIdentity{information.dwVolumeSerialNumber, wide(information.nFileIndexHigh, information.nFileIndexLow)},
        wide(information.nFileSizeHigh, information.nFileSizeLow),
        static_cast<std::int64_t>(
            wide(information.ftLastWriteTime.dwHighDateTime, information.ftLastWriteTime.dwLowDateTime))};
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
    // CLOCK$ is a device of older Windows; no file of that name is wanted
    // on any.
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$" ||
        stem == "CLOCK$") {
        return true;
    }
    if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) {
        return false;
    }
    // COM and LPT with one digit, or with the superscript digits Windows
    // also reads as one (U+00B9, U+00B2, U+00B3, in UTF-8).
    const std::string number = stem.substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

bool EndsWithDotOrSpace(const std::string& part)
{
    return !part.empty() && (part.back() == '.' || part.back() == ' ');
}

// Whether a folder of PATH, before its last part, ends with a dot or a
// space ("." and ".." are no names and are left alone).
bool AFolderEndsWithDotOrSpace(const std::string& path, std::size_t lastPartStart)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < lastPartStart; ++i) {
        if (IsSeparator(path[i])) {
            const std::string part = path.substr(start, i - start);
            if (part != "." && part != ".." && EndsWithDotOrSpace(part)) {
                return true;
            }
            start = i + 1;
        }
    }
    return false;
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
    // A drive's colon ("C:", "\\?\C:", which Windows reads written with
    // '/' too) is the only one a file's path has.
    size_t root = 0;
    if (path.size() >= 2 && path[1] == ':') {
        root = 2;
    } else if (path.size() >= 6 && IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] == '?' &&
               IsSeparator(path[3]) && path[5] == ':') {
        root = 6;
    }
    if (path.find(':', root) != std::string::npos) {
        return "a ':' in the path names an alternate data stream, not a file";
    }
    if (start < path.size() && EndsWithDotOrSpace(path)) {
        return "the file name ends with a dot or a space, which Windows drops from the file's real name";
    }
    if (AFolderEndsWithDotOrSpace(path, start)) {
        return "a folder of the path ends with a dot or a space, which Windows drops from the folder's real name";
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
