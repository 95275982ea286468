// POSIX platform layer.  The user's data folder follows the XDG base
// directory rules: $XDG_DATA_HOME when it is an absolute path, otherwise
// $HOME/.local/share, with the home folder taken from the password database
// when HOME is unset, empty or relative.
#include "platform/posix/PosixPlatform.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel {

namespace {

constexpr mode_t kPrivateFolderMode = 0700;

std::optional<std::string> EnvironmentText(const char* name)
{
    // No thread-safe way to read the environment exists: a host that
    // changes it while another thread calls races with the C library too.
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): see above
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<std::string> HomeFolder()
{
    // A relative HOME would put the data under whatever the current folder
    // happens to be; the XDG rules count it as invalid, like a missing one.
    if (auto home = EnvironmentText("HOME"); home && home->front() == '/') {
        return home;
    }
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);  // GCOVR_EXCL_BR_LINE: glibc always suggests a size; other C libraries may not
    passwd entry{};
    passwd* found = nullptr;
    // GCOVR_EXCL_START: an entry longer than the suggested buffer, which no test's password database holds
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    // GCOVR_EXCL_STOP
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {  // GCOVR_EXCL_BR_LINE: a user with an entry but no home folder is not one a test can make
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

std::string WithoutTrailingSeparators(std::string path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// mkdir -p with private permissions; failures are passed over.
void CreateFolderAndParents(const std::string& path)
{
    for (size_t next = path.find('/', 1); next != std::string::npos; next = path.find('/', next + 1)) {
        mkdir(path.substr(0, next).c_str(), kPrivateFolderMode);
    }
    mkdir(path.c_str(), kPrivateFolderMode);
}

class PosixPlatform final : public IPlatform {
public:
    std::optional<std::string> UserDataFolder() override
    {
        std::optional<std::string> folder = posix::LocateUserDataFolder();
        if (folder) {
            CreateFolderAndParents(*folder);
        }
        return folder;
    }

    void CreateFolder(const std::string& path) override
    {
        mkdir(path.c_str(), kPrivateFolderMode);
    }

    void Pause(std::chrono::milliseconds duration, const PauseEnd& endEarly) override;
};

}  // namespace

std::optional<std::string> posix::LocateUserDataFolder()
{
    std::string folder;
    auto dataHome = EnvironmentText("XDG_DATA_HOME");
    if (dataHome && dataHome->front() == '/') {
        folder = *dataHome;
    } else if (auto home = HomeFolder()) {
        // A home that is the root folder gives "/.local/share", not "//...".
        const std::string base = WithoutTrailingSeparators(*home);
        folder = (base == "/" ? std::string() : base) + "/.local/share";
    } else {
        return std::nullopt;
    }
    return WithoutTrailingSeparators(folder);
}

namespace {
// At namespace scope, as on Windows: the object has no state and needs no
// first-use guard, and it is never destroyed (see NeverDestroyed).
NeverDestroyed<PosixPlatform> nativePlatform;

// A static initializer: no pthread_mutex_init, nothing to destroy.  A fork
// child inherits it unlocked (see KeepCallLockAcrossForks).  Where the C
// library has one, an adaptive mutex: every hold is a few hundred
// instructions, and threads that call at once spin for it a moment rather
// than sleep in the kernel and be woken.
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
#define QUORVEL_CALL_LOCK_INITIALIZER PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
#else
#define QUORVEL_CALL_LOCK_INITIALIZER PTHREAD_MUTEX_INITIALIZER
#endif
pthread_mutex_t callLock = QUORVEL_CALL_LOCK_INITIALIZER;
}  // namespace

IPlatform& NativePlatform()
{
    return nativePlatform.object;
}

namespace {
// Wakes the pauses to ask their PauseEnd again: waited on with the call
// lock, like the lock itself a static initializer with nothing to destroy.
pthread_cond_t pauseEnded = PTHREAD_COND_INITIALIZER;
}  // namespace

void PosixPlatform::Pause(std::chrono::milliseconds duration, const PauseEnd& endEarly)
{
    // At most a day, so that the deadline's arithmetic never overflows
    // whatever the caller asks.
    constexpr std::chrono::milliseconds kLongestPause = std::chrono::hours(24);
    const std::int64_t milliseconds = std::clamp(duration, std::chrono::milliseconds(0), kLongestPause).count();
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const std::int64_t nanoseconds = deadline.tv_nsec + milliseconds * 1000000;
    deadline.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    pthread_mutex_lock(&callLock);
    // A wait that fails (its deadline passed, or the system refuses it)
    // ends the pause: only a wake asks ENDEARLY again.
    // GCOVR_EXCL_BR_START: whether a wake comes before the wait or during it is a race the tests cannot steer
    while (!endEarly() && pthread_cond_clockwait(&pauseEnded, &callLock, CLOCK_MONOTONIC, &deadline) == 0) {
    }
    // GCOVR_EXCL_BR_STOP
    pthread_mutex_unlock(&callLock);
}

void WakePauses() noexcept
{
    pthread_cond_broadcast(&pauseEnded);
}

void LockCalls() noexcept
{
    pthread_mutex_lock(&callLock);
}

void UnlockCalls() noexcept
{
    pthread_mutex_unlock(&callLock);
}

bool TryLockCalls() noexcept
{
    return pthread_mutex_trylock(&callLock) == 0;
}

namespace {
pthread_once_t forkHandlersRegistered = PTHREAD_ONCE_INIT;

bool (*forkWaitsWhile)() noexcept = nullptr;
void (*beforeForkHook)() noexcept = nullptr;
// Under the call lock: the library's timer thread was created and has not
// yet run any code of the library's.  It may still be inside the C
// library's or a sanitizer's set-up of the thread, with their locks held,
// which a child would inherit held: a fork waits until it runs.
bool timerThreadStarting = false;

void LockCallsBeforeFork() noexcept
{
    pthread_mutex_lock(&callLock);
    // GCOVR_EXCL_BR_START: whether the library's own thread is starting or inside SQLite at a fork is a race the tests cannot steer
    while (timerThreadStarting || (forkWaitsWhile != nullptr && forkWaitsWhile())) {
        pthread_cond_wait(&pauseEnded, &callLock);  // GCOVR_EXCL_LINE: as above
    }
    // GCOVR_EXCL_BR_STOP
    if (beforeForkHook != nullptr) {  // GCOVR_EXCL_BR_LINE: the load sequence always gives one
        beforeForkHook();
    }
}

void (*afterForkHook)() noexcept = nullptr;

void UnlockCallsAfterFork() noexcept
{
    if (afterForkHook != nullptr) {  // GCOVR_EXCL_BR_LINE: the load sequence always gives one
        afterForkHook();
    }
    pthread_mutex_unlock(&callLock);
}

void (*childHook)() noexcept = nullptr;

void UnlockCallsInChild() noexcept
{
    if (afterForkHook != nullptr) {  // GCOVR_EXCL_BR_LINE: as above
        afterForkHook();
    }
    // Made new rather than unlocked: the child has only the thread that
    // forked, and a wait of the parent's other threads on the condition
    // (the idle closer's, a pause's) would otherwise stay in it for ever,
    // and make its first wake wait for them.
    const pthread_mutex_t freshLock = QUORVEL_CALL_LOCK_INITIALIZER;
    const pthread_cond_t freshCondition = PTHREAD_COND_INITIALIZER;
    callLock = freshLock;
    pauseEnded = freshCondition;
    if (childHook != nullptr) {  // GCOVR_EXCL_BR_LINE: the load sequence always gives one
        childHook();
    }
}

void RegisterForkHandlers() noexcept
{
    // Fails only without memory for the handlers: a fork then takes no
    // care of the library, as before this load.
    (void)pthread_atfork(LockCallsBeforeFork, UnlockCallsAfterFork, UnlockCallsInChild);
}
}  // namespace

void KeepCallLockAcrossForks(bool (*waitWhile)() noexcept, void (*beforeFork)() noexcept,
                             void (*afterFork)() noexcept, void (*inChild)() noexcept) noexcept
{
    forkWaitsWhile = waitWhile;
    beforeForkHook = beforeFork;
    afterForkHook = afterFork;
    childHook = inChild;
    // Once for each load of the library: the suite runs the load sequence
    // again, and a second pair of handlers would lock twice.
    pthread_once(&forkHandlersRegistered, RegisterForkHandlers);
}


namespace {
// The library's timer thread (keep-open's idle closer), joinable, and what
// it runs; all under the call lock.
pthread_t timerThread;
bool timerThreadToJoin = false;
bool timerRunning = false;
bool timerStopping = false;
unsigned long timerWakes = 0;
TimerLook timerLook = nullptr;
bool (*timerWakesEarly)() noexcept = nullptr;

void* RunLibraryTimer(void*) noexcept
{
    pthread_mutex_lock(&callLock);
    timerThreadStarting = false;
    WakePauses();  // a fork that waits for the thread to start
    while (!timerStopping) {
        const std::optional<std::chrono::milliseconds> wait = timerLook();
        if (!wait) {
            break;
        }
        const unsigned long wakesBefore = timerWakes;
        pthread_mutex_unlock(&callLock);
        nativePlatform.object.Pause(
            *wait, [wakesBefore] { return timerStopping || timerWakes != wakesBefore || timerWakesEarly(); });
        pthread_mutex_lock(&callLock);
    }
    timerRunning = false;
    pthread_mutex_unlock(&callLock);
    return nullptr;
}

// Waits for the timer thread that ended or is ending (it needs the lock no
// more once it has said it no longer runs).
void JoinTimerThread() noexcept
{
    if (timerThreadToJoin) {
        pthread_join(timerThread, nullptr);
        timerThreadToJoin = false;
    }
}
}  // namespace

bool StartLibraryTimer(TimerLook look, bool (*wakeEarly)() noexcept) noexcept
{
    if (timerRunning) {
        return true;
    }
    JoinTimerThread();
    timerLook = look;
    timerWakesEarly = wakeEarly;
    timerStopping = false;
    // No signal reaches the library's thread: the host's handlers run on
    // its own threads, as they would without the library.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    timerRunning = pthread_create(&timerThread, nullptr, RunLibraryTimer, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    timerThreadToJoin = timerRunning;
    timerThreadStarting = timerRunning;
    return timerRunning;
}

void WakeLibraryTimer() noexcept
{
    ++timerWakes;
    WakePauses();
}

void StopLibraryTimer() noexcept
{
    timerStopping = true;
    WakePauses();
    pthread_mutex_unlock(&callLock);
    JoinTimerThread();
    pthread_mutex_lock(&callLock);
}

void ForgetLibraryTimer() noexcept
{
    timerThreadToJoin = false;
    timerRunning = false;
    timerThreadStarting = false;
}

bool ProcessIsEnding() noexcept
{
    return false;
}

namespace {
pthread_key_t threadSlot;
bool threadSlotMade = false;
}  // namespace

bool CreateThreadSlot(ThreadEndCallback onThreadEnd) noexcept
{
    if (!threadSlotMade) {  // GCOVR_EXCL_BR_LINE: the records make the slot once for each delete; the guard keeps a second key from being made
        threadSlotMade = pthread_key_create(&threadSlot, onThreadEnd) == 0;
    }
    return threadSlotMade;
}

void DeleteThreadSlot() noexcept
{
    // After pthread_key_delete no destructor of the key runs at a thread's
    // end: the library may go.
    if (threadSlotMade) {  // GCOVR_EXCL_BR_LINE: the records delete only a slot they made
        pthread_key_delete(threadSlot);
        threadSlotMade = false;
    }
}

void* ThreadSlotValue() noexcept
{
    return threadSlotMade ? pthread_getspecific(threadSlot) : nullptr;  // GCOVR_EXCL_BR_LINE: the records ask only when the slot was made
}

bool SetThreadSlotValue(void* value) noexcept
{
    return threadSlotMade && pthread_setspecific(threadSlot, value) == 0;  // GCOVR_EXCL_BR_LINE: as above; and setting fails only without memory for the C library's table
}

std::optional<std::string> EnvironmentSetting(const char* name)
{
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): as EnvironmentText
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<FileState> StateOf(const std::string& path)
{
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
    return FileState{
        FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)},
        static_cast<std::uint64_t>(status.st_size),
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * kNanosecondsPerSecond + status.st_mtim.tv_nsec};
}

bool NothingAt(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool IsAbsolutePath(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}

void AppendToPrivateFile(const std::string& path, const std::string& text) noexcept
{
    // The log holds paths and SQLite's messages: a file made here is the
    // user's alone, whatever the umask.  Close-on-exec, as every descriptor
    // of the library.
    const int descriptor = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        return;
    }
    // One write: with O_APPEND the line lands whole after whatever another
    // process appended; a short or failed write is passed over.
    const ssize_t written = write(descriptor, text.data(), text.size());
    (void)written;
    close(descriptor);
}

bool WriteToDebugger(const std::string&) noexcept
{
    return false;
}

bool FileNameFitsIn(const std::string& folder, const std::string& fileName)
{
    // The longest name the folder's file system takes, in bytes; unknown (a
    // folder that is missing, no limit) lets the open decide.
    const long longestName = pathconf(folder.c_str(), _PC_NAME_MAX);
    return longestName <= 0 || fileName.size() <= static_cast<size_t>(longestName);
}

std::optional<std::string> WhyNotAFileName(const std::string&)
{
    // Device files live in /dev under names of their own, and every byte
    // but '/' and NUL belongs to a name as given.
    return std::nullopt;
}

void ReleaseRuntimeAtUnload() noexcept
{
    // The C++ runtime is the system's shared libstdc++: what it holds lives
    // and goes with it, not with this library.
}

}  // namespace quorvel
