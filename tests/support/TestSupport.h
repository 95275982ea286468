// Shared pieces of the test suite: temporary folders, environment settings,
// a fresh database object per test, a platform that watches the pauses,
// direct looks into a database file, and a helper process that holds a lock.
#pragma once

#include "database/SQLiteDB.h"
#include "platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

// The path of the running test program, for starting it again as a helper.
std::string SelfPath();

// A new empty folder, removed with its content at the end of the scope.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + kPathSeparator + name; }

private:
    std::string path_;
};

bool Exists(const std::string& path);
bool IsFolder(const std::string& path);
// Creates one folder (UTF-8 path); true when it exists afterwards.
bool CreateFolderForTest(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// True while a handle of this process is open on the file at PATH (Linux:
// a descriptor in /proc/self/fd; Windows: the file cannot be opened with
// no sharing).  False for a missing file.  The library's calls must leave
// none behind.
bool ProcessHoldsFile(const std::string& path);
// The suite run in keep-open mode (QUORVEL_TEST_KEEP_OPEN=MS, set by the
// keep-open test preset): the idle time, 0 otherwise.  ProcessHoldsFile,
// OpenDescriptors and the end of a FreshDatabase first close the
// connections kept then (as QuorvelSetKeepOpen(0) does, the mode on again
// after), so that what they tell of a call is the same in both modes.
std::int64_t SuiteKeepOpenMilliseconds();
void CloseKeptConnections();
// Whether the process holds PATH open, kept connections included.
bool ProcessHoldsFileNow(const std::string& path);
#if !defined(_WIN32)
// The descriptors of this process open on PATH, by number.
std::vector<std::string> DescriptorsOn(const std::string& path);
#endif
// Names of the entries of a folder, sorted; empty for a missing folder.
std::vector<std::string> ListFolder(const std::string& path);

// The folder SetDBPath should select now: the user's data folder as the
// platform names it, with the two sub-folders.
std::string ExpectedDefaultFolder();

// Sets (or, with nullopt, removes) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Puts a new database object in place of the process-wide one for the
// scope, so that every test starts from the state right after load.
class FreshDatabase {
public:
    FreshDatabase();
    ~FreshDatabase();
    FreshDatabase(const FreshDatabase&) = delete;
    FreshDatabase& operator=(const FreshDatabase&) = delete;

private:
    CSQLiteDB* saved_;
};

// The bytes the process's allocator has handed out and not had back, as the
// allocator in force reports them (glibc's mallinfo2, or the sanitizer's own
// allocator); empty when it reports nothing usable (valgrind's).
std::optional<std::size_t> HeapInUse();

// The number of file descriptors the process has open; -1 where the system
// does not list them (Windows).
int OpenDescriptors();

// SQLite's default VFS for the scope: the native one, except that the first
// BUSYOPENS opens of a main database file give SQLITE_BUSY, each after
// running ONBUSYOPEN when one is given.
class BusyOpenVfs {
public:
    explicit BusyOpenVfs(int busyOpens, std::function<void()> onBusyOpen = {});
    ~BusyOpenVfs();
    BusyOpenVfs(const BusyOpenVfs&) = delete;
    BusyOpenVfs& operator=(const BusyOpenVfs&) = delete;
    // Busy opens still to come.
    int Left() const;
};

// A platform that forwards to the native one but records every pause
// instead of sleeping, can run a hook at each pause, and can make the
// folder lookup fail.
class RecordingPlatform final : public IPlatform {
public:
    RecordingPlatform();
    ~RecordingPlatform() override;
    RecordingPlatform(const RecordingPlatform&) = delete;
    RecordingPlatform& operator=(const RecordingPlatform&) = delete;

    std::optional<std::string> UserDataFolder() override;
    void CreateFolder(const std::string& path) override;
    void Pause(std::chrono::milliseconds duration, const PauseEnd& endEarly) override;

    int pauses = 0;
    std::chrono::milliseconds lastPause{0};
    bool failLookup = false;
    int foldersCreated = 0;
    std::function<void(int pauseNumber)> onPause;

private:
    IPlatform* saved_;
};

// Looks into a database file with SQLite directly, on a connection of its
// own that is closed before the call returns, so that the library's calls
// find SQLite unused, as in a host of its own.
std::string PeekText(const std::string& databasePath, const std::string& sql);
std::int64_t PeekValue(const std::string& databasePath, const std::string& sql);
// Runs a script on its own connection; false when it fails.
bool Execute(const std::string& databasePath, const std::string& sql);

// Everything written to the standard error stream while `action` runs.
std::string CaptureStandardError(const std::function<void()>& action);

// A test name made from a case's description: every character that is not
// a letter or a digit becomes '_'.
std::string CaseName(const std::string& description);

// The name generator for parametrized tests whose cases carry `what`.
struct NameFromWhat {
    template <typename Info>
    std::string operator()(const Info& info) const
    {
        return CaseName(info.param.what);
    }
};
int CountOccurrences(const std::string& text, const std::string& piece);

// A second process that opens a database and holds a lock on it until told
// to let go.  Reserved: others may read but not write.  Exclusive: others
// may do neither.  Before it commits, the helper sets user_version to 9.
class LockHolder {
public:
    enum class Mode { Reserved, Exclusive };
    // With `holdMilliseconds`, the helper lets go by itself after that time.
    LockHolder(const std::string& databasePath, Mode mode, int holdMilliseconds = -1);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Tells the helper to commit and waits until it has exited.  Returns the
    // helper's exit status (0 when its commit succeeded).
    int Release();
    // Waits for the helper to exit by itself.
    int Wait();

private:
    struct Process;
    Process* process_;
    std::optional<int> exitStatus_;
};

// The helper's side of LockHolder: `test-program --hold-lock PATH MODE MS`.
// Returns its exit status.
int RunLockHolder(int argc, char** argv);

#if !defined(_WIN32)
// Ends a fork child of the suite with STATUS, as _exit does (no handler or
// destructor of the parent's runs), after writing the coverage counts of a
// coverage build, which _exit would lose.
[[noreturn]] void EndForkChild(int status);
#endif

// Runs SQL on the database at DATABASEPATH in another process (the test
// program started again, with SQLite directly): what another program does
// to the file, with locks of its own.  True when the SQL ran.
bool ExecuteInAnotherProcess(const std::string& databasePath, const std::string& sql);
// The helper's side: `test-program --run-sql PATH SQL`; exit status 0 when
// the SQL ran.
int RunSqlHelper(int argc, char** argv);

}  // namespace quorvel::test
