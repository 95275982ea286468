// What the library needs from the operating system, each piece declared
// here and defined once for Windows and once for POSIX: the user's data
// folder, creating a folder and pausing (IPlatform, which tests can
// replace), the call lock, the per-thread slot, the end of the process,
// device names, and what a runtime linked into the library gives back at
// unload.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace quorvel {

// Asked by a pause with the call lock held: true ends the pause at once.
using PauseEnd = std::function<bool()>;

class IPlatform {
public:
    virtual ~IPlatform() = default;

    // The current user's data folder as UTF-8, created when missing; no
    // trailing separator.  Empty optional when the folder cannot be found.
    virtual std::optional<std::string> UserDataFolder() = 0;

    // Creates one folder inside an existing parent.  Failures (the folder
    // exists, access is refused, ...) are the caller's to pass over.
    virtual void CreateFolder(const std::string& path) = 0;

    // Blocks the calling thread for the given time (at most a day: a
    // longer pause ends after one, and its caller looks again), or until
    // ENDEARLY gives true, or at once when the system cannot wait.  ENDEARLY is asked with the call lock held, before the
    // first wait and after every WakePauses(); whoever changes what it reads
    // does so under the call lock and then calls WakePauses(), so that no
    // change between the caller's own check and the wait is missed.
    virtual void Pause(std::chrono::milliseconds duration, const PauseEnd& endEarly) = 0;
};

// The separator between folder levels and between folder and file name.
#if defined(_WIN32)
inline constexpr char kPathSeparator[] = "\\";
#else
inline constexpr char kPathSeparator[] = "/";
#endif

// The platform in force: the native one unless a test has put another in
// its place.
IPlatform& CurrentPlatform();

// Replaces the platform in force; nullptr restores the native one.  Returns
// the one that was in force before.  Meant for tests, which use it to make
// the folder lookup fail or to watch the pauses.
IPlatform* ReplacePlatform(IPlatform* replacement);

// The operating system's own implementation.
IPlatform& NativePlatform();

// Holds an object for the whole life of the process and never destroys it.
// At process exit, static destructors run while other threads of the host
// may still be inside a call that uses the object; a destroyed platform
// object would leave them calling through a dead vtable.  The object is
// constant-initialised when T's constructor is constexpr.
template <typename T>
union NeverDestroyed {
    constexpr NeverDestroyed() noexcept(std::is_nothrow_default_constructible_v<T>) : object() {}
    ~NeverDestroyed() {}
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;
    T object;
};

// The one process-wide lock that guards the library's shared state (the
// settings, the per-thread records, the load and unload sequence), held
// only while a call reads or writes that state: never across file work or
// a pause, so calls from several threads run side by side.  It is
// constant-initialised (usable before any constructor of the library runs
// and during unload) and holds no resource of the system, so nothing of it
// is left behind when the library is unloaded.  Not recursive.
void LockCalls() noexcept;
void UnlockCalls() noexcept;
// Takes the lock only when it is free at once; never waits.
bool TryLockCalls() noexcept;
// With the call lock held: makes every native pause in progress ask its
// PauseEnd again (they wait on a condition of the call lock,
// constant-initialised too).
void WakePauses() noexcept;
// Called by the load sequence.  POSIX: a fork takes the lock first and
// both sides let it go after, so that a child never starts with the lock
// held by a thread it does not have (the handlers go with the library when
// it is unloaded).  Nothing on Windows, which has no fork.
// The fork first waits, with the lock, while WAITWHILE (asked under the
// lock) gives true, then runs BEFOREFORK with the lock held; AFTERFORK runs
// on both sides with the lock held, and then INCHILD in the child, whose
// call lock and pause condition are made new (the parent's threads that
// held or waited on them are not in the child).
void KeepCallLockAcrossForks(bool (*waitWhile)() noexcept, void (*beforeFork)() noexcept,
                             void (*afterFork)() noexcept, void (*inChild)() noexcept) noexcept;

// ---- The library's timer (keep-open's idle closer) ---------------------------
// LOOK is called with the call lock held (it may let it go meanwhile and
// takes it again before it returns) and gives how long to wait before the
// next look, or nothing: the timer then ends until it is started again.
using TimerLook = std::optional<std::chrono::milliseconds> (*)() noexcept;
// Under the call lock: LOOK runs soon, and again as it asks, until it gives
// nothing; true when it runs already.  POSIX: on a thread of the library's
// own (no signal reaches it), which waits in a native pause between looks:
// WakeLibraryTimer or WAKEEARLY (asked under the lock, after every
// WakePauses) ends the wait.  Windows: on a thread-pool timer, so that
// nothing of the library runs and nothing holds the DLL while it waits:
// FreeLibrary unloads it.  False when it cannot be started.
bool StartLibraryTimer(TimerLook look, bool (*wakeEarly)() noexcept) noexcept;
// Under the call lock: LOOK runs again soon, when the timer runs.
void WakeLibraryTimer() noexcept;
// Under the call lock, at unload: the timer ends, waited for with the lock
// let go meanwhile: no code of the library runs for it afterwards.  A look
// in progress finishes first (it never waits for the loader lock).
void StopLibraryTimer() noexcept;
// In a fork child: forgets the parent's timer thread, which the child does
// not have.
void ForgetLibraryTimer() noexcept;

// One pointer for each thread: the thread's record (the texts its calls
// returned, the values it bound, its last error).  The slot is made at load and deleted at unload.
// While it exists, a thread that ends with its pointer set hands it to the
// callback given here (POSIX: the key's destructor; Windows: DllMain's
// thread detach, in the DLL).  Once it is deleted, no code of the library
// runs when a thread ends, so a thread that outlives an unload ends safely.
using ThreadEndCallback = void (*)(void* value) noexcept;
bool CreateThreadSlot(ThreadEndCallback onThreadEnd) noexcept;
void DeleteThreadSlot() noexcept;
// Null when the thread has set nothing, or when there is no slot.
void* ThreadSlotValue() noexcept;
bool SetThreadSlotValue(void* value) noexcept;

// True once the process has begun to end (Windows: DllMain was told of a
// process detach caused by the process ending, when the other threads are
// already gone, perhaps in the middle of a call).  The unload sequence then
// touches nothing.  Always false on POSIX, where exit() leaves the other
// threads running and the lock tells whether a call is in progress.
bool ProcessIsEnding() noexcept;

// Why PATH cannot name the database file the host meant, or an empty
// optional when it can.  Windows: the last part is a device name (CON, PRN,
// AUX, NUL, CONIN$, CONOUT$, CLOCK$, COM and LPT with a digit 0-9 or a
// superscript 1-3, with or without an extension: a read from one can block
// for ever), the path lies in the device namespace (\\.\), a ':' after the
// drive ("C:", "\\?\C:" or "//?/C:") names an alternate data stream of
// another file, or the last part or a folder ends with a dot or a space,
// which Windows drops from the real name.  POSIX: never.
std::optional<std::string> WhyNotAFileName(const std::string& path);

// The environment variable NAME as UTF-8 as the process has it now; empty
// optional when unset.  Windows reads the process's own environment with the
// wide API (not the C runtime's copy in the ANSI code page), so a value set
// at run time with SetEnvironmentVariableW, and any character, is seen.
std::optional<std::string> EnvironmentSetting(const char* name);

// What tells one file on disk from another, whatever path names it: the
// device and inode on POSIX, the volume serial number and file index on
// Windows.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity& other) const { return device == other.device && file == other.file; }
};
// What tells one state of a file from another: its identity, and the marks
// any change of its content leaves (its size and the time of its last
// write, in the platform's own units).
struct FileState {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    bool operator==(const FileState& other) const
    {
        return identity == other.identity && size == other.size && modified == other.modified;
    }
};
// The state of the file at PATH (UTF-8) now; empty when nothing can be read.
std::optional<FileState> StateOf(const std::string& path);
// True when nothing is at PATH (UTF-8): it, or a folder on its way, does not
// exist.  False when something is there, or when it cannot be told (access
// refused).
bool NothingAt(const std::string& path);

// Whether PATH (UTF-8) is absolute: "/..." on POSIX; "C:\..." or a share
// ("\\server\...", either separator) on Windows.
bool IsAbsolutePath(const std::string& path);
// Appends TEXT to the file at PATH, creating it readable and writable by
// the user alone (POSIX: 0600, whatever the umask); a failure is passed
// over.
void AppendToPrivateFile(const std::string& path, const std::string& text) noexcept;
// Windows: hands TEXT to the debugger (OutputDebugStringW) and gives true.
// POSIX: there is no such channel; false.
bool WriteToDebugger(const std::string& text) noexcept;

// Whether the file system that holds FOLDER (UTF-8) takes a file named
// FILENAME, by the length of the name alone.
// True when the limit cannot be read: the open then decides.
bool FileNameFitsIn(const std::string& folder, const std::string& fileName);

// Called last when the library is unloaded: gives back what a C++ runtime
// linked into the library holds for the life of the process, which would
// otherwise stay behind after every unload.
void ReleaseRuntimeAtUnload() noexcept;

}  // namespace quorvel
