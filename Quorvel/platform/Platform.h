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

    // Blocks the calling thread for the given time, or until ENDEARLY
    // gives true.  ENDEARLY is asked with the call lock held, before the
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
// lock) gives true; INCHILD runs in the child after the lock is let go
// there.
void KeepCallLockAcrossForks(bool (*waitWhile)() noexcept, void (*inChild)() noexcept) noexcept;

// The id of the calling process: a fork child's is not its parent's.
std::uint64_t CurrentProcessId() noexcept;

// Starts RUN on a thread of the library's own; false when none can be
// started.  POSIX: the thread started before, if any, is joined first (it
// has ended or is ending: RUN returns only when it has nothing left to do),
// and JoinLibraryThread joins the last.  Windows: the thread holds a
// reference to the DLL while it runs and gives it back as it ends
// (FreeLibraryAndExitThread), so no unload waits for it and the DLL stays
// mapped until it has ended.
bool StartLibraryThread(void (*run)() noexcept) noexcept;
// POSIX: waits for the thread StartLibraryThread started last, if it has
// not been joined.  Windows: nothing (see above).
void JoinLibraryThread() noexcept;
// In a fork child: forgets the parent's library thread, which the child
// does not have.
void ForgetLibraryThread() noexcept;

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
// AUX, NUL, CONIN$, CONOUT$, COM1-COM9, LPT1-LPT9, with or without an
// extension: a read from one can block for ever), the path lies in the
// device namespace (\\.\), a ':' after the drive names an alternate data
// stream of another file, or the last part ends with a dot or a space,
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
// The identity of the file at PATH (UTF-8); empty when nothing can be read.
std::optional<FileIdentity> IdentityOf(const std::string& path);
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
