#include "support/TestSupport.h"
#include "quorvel.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#if defined(_WIN32)
#include <windows.h>
#include <shlobj.h>
#else
#include "platform/posix/PosixPlatform.h"
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's own figure (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define QUORVEL_SANITIZER_ALLOCATOR 1
#else
#define QUORVEL_SANITIZER_ALLOCATOR 0
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#if !defined(_WIN32)
#include <unistd.h>
#endif
#include <random>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace quorvel::test {

// ---- Files -----------------------------------------------------------------

TempFolder::TempFolder()
{
    std::random_device random;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = base / ("quorvel-test-" + std::to_string(random()));
        std::error_code error;
        if (fs::create_directory(candidate, error)) {
            path_ = candidate.u8string();
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempFolder::~TempFolder()
{
    std::error_code error;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(path_, error);
}

bool Exists(const std::string& path)
{
    std::error_code error;
    return fs::exists(fs::u8path(path), error);
}

bool IsFolder(const std::string& path)
{
    std::error_code error;
    return fs::is_directory(fs::u8path(path), error);
}

bool CreateFolderForTest(const std::string& path)
{
    std::error_code error;
    fs::create_directories(fs::u8path(path), error);
    return IsFolder(path);
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(fs::u8path(path), std::ios::binary);
    out << content;
}

std::int64_t SuiteKeepOpenMilliseconds()
{
    static const std::int64_t milliseconds = [] {
        const char* setting = std::getenv("QUORVEL_TEST_KEEP_OPEN");
        return setting != nullptr ? std::atoll(setting) : 0;
    }();
    return milliseconds;
}

void CloseKeptConnections()
{
    if (const std::int64_t milliseconds = SuiteKeepOpenMilliseconds()) {
        QuorvelSetKeepOpen(0);
        QuorvelSetKeepOpen(milliseconds);
    }
}

bool ProcessHoldsFile(const std::string& path)
{
    CloseKeptConnections();
    return ProcessHoldsFileNow(path);
}

bool ProcessHoldsFileNow(const std::string& path)
{
#if defined(_WIN32)
    std::error_code error;
    const fs::path file = fs::canonical(fs::u8path(path), error);
    if (error) {
        return false;
    }
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION;
    }
    CloseHandle(handle);
    return false;
#else
    return !DescriptorsOn(path).empty();
#endif
}

#if !defined(_WIN32)
std::vector<std::string> DescriptorsOn(const std::string& path)
{
    std::vector<std::string> found;
    std::error_code error;
    const fs::path file = fs::canonical(fs::u8path(path), error);
    if (error) {
        return found;
    }
    for (fs::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end; entry.increment(error)) {
        std::error_code linkError;
        if (fs::read_symlink(entry->path(), linkError) == file) {
            found.push_back(entry->path().filename().string());
        }
    }
    return found;
}
#endif

std::vector<std::string> ListFolder(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(fs::u8path(path), error), end; !error && entry != end; entry.increment(error)) {
        names.push_back(entry->path().filename().u8string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string ExpectedDefaultFolder()
{
#if defined(_WIN32)
    wchar_t buffer[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer) != S_OK) {
        return "<no application-data folder>";
    }
    std::string base = fs::path(buffer).u8string();
#else
    std::string base = posix::LocateUserDataFolder().value_or("<no data folder>");
#endif
    return base + kPathSeparator + "Orvane" + kPathSeparator + "Velto";
}

// ---- Environment -----------------------------------------------------------

namespace {
void SetEnvironment(const std::string& name, const std::optional<std::string>& value)
{
#if defined(_WIN32)
    _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value) {
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
#endif
}
}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name))
{
    if (const char* current = std::getenv(name_.c_str())) {
        saved_ = current;
    }
    SetEnvironment(name_, value);
}

ScopedEnv::~ScopedEnv()
{
    SetEnvironment(name_, saved_);
}

// ---- Library state ---------------------------------------------------------

FreshDatabase::FreshDatabase() : saved_(theDatabase)
{
    theDatabase = new CSQLiteDB();
}

FreshDatabase::~FreshDatabase()
{
    // A location of the calling thread's own, and a kept connection, would
    // outlive the test.
    QuorvelSetThreadLocation(nullptr, nullptr);
    CloseKeptConnections();
    delete theDatabase;
    theDatabase = saved_;
}

namespace {
std::size_t AllocatorFigure()
{
#if QUORVEL_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
    // In use on the heap, and in blocks of their own mapping (large ones).
    const struct mallinfo2 figures = mallinfo2();
    return figures.uordblks + figures.hblkhd;
#else
    return 0;
#endif
}
}  // namespace

std::optional<std::size_t> HeapInUse()
{
    // The figure must move by a block that is held: valgrind's allocator,
    // for one, leaves glibc's figures where they are.
    constexpr std::size_t kProbe = 1u << 20;
    const std::size_t before = AllocatorFigure();
    void* volatile probe = std::malloc(kProbe);
    const std::size_t during = AllocatorFigure();
    std::free(probe);
    if (during < before + kProbe) {
        return std::nullopt;
    }
    return AllocatorFigure();
}

int OpenDescriptors()
{
    CloseKeptConnections();
#if defined(_WIN32)
    return -1;
#else
    return static_cast<int>(ListFolder("/proc/self/fd").size());
#endif
}

namespace {
struct BusyOpenState {
    sqlite3_vfs vfs{};
    sqlite3_vfs* native = nullptr;
    int left = 0;
    std::function<void()> onBusyOpen;
};
BusyOpenState busyOpen;

int BusyOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && busyOpen.left > 0) {
        --busyOpen.left;
        if (busyOpen.onBusyOpen) {
            busyOpen.onBusyOpen();
        }
        file->pMethods = nullptr;
        return SQLITE_BUSY;
    }
    return busyOpen.native->xOpen(busyOpen.native, name, file, flags, outFlags);
}
}  // namespace

BusyOpenVfs::BusyOpenVfs(int busyOpens, std::function<void()> onBusyOpen)
{
    busyOpen.native = sqlite3_vfs_find(nullptr);
    busyOpen.vfs = *busyOpen.native;
    busyOpen.vfs.zName = "busy-open";
    busyOpen.vfs.xOpen = BusyOpen;
    busyOpen.left = busyOpens;
    busyOpen.onBusyOpen = std::move(onBusyOpen);
    sqlite3_vfs_register(&busyOpen.vfs, 1);
}

BusyOpenVfs::~BusyOpenVfs()
{
    sqlite3_vfs_unregister(&busyOpen.vfs);
    busyOpen.onBusyOpen = nullptr;
}

int BusyOpenVfs::Left() const
{
    return busyOpen.left;
}

RecordingPlatform::RecordingPlatform() : saved_(ReplacePlatform(this)) {}

RecordingPlatform::~RecordingPlatform()
{
    ReplacePlatform(saved_);
}

std::optional<std::string> RecordingPlatform::UserDataFolder()
{
    if (failLookup) {
        return std::nullopt;
    }
    return NativePlatform().UserDataFolder();
}

void RecordingPlatform::CreateFolder(const std::string& path)
{
    ++foldersCreated;
    NativePlatform().CreateFolder(path);
}

void RecordingPlatform::Pause(std::chrono::milliseconds duration, const PauseEnd&)
{
    ++pauses;
    lastPause = duration;
    if (onPause) {
        onPause(pauses);
    }
    // A busy loop that never ends would hang the suite; stop it loudly.
    if (pauses > 10000) {
        std::fputs("too many pauses: the database never became free\n", stderr);
        std::abort();
    }
}

// ---- Looking into a database -----------------------------------------------

namespace {

class DirectConnection {
public:
    explicit DirectConnection(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        } else {
            sqlite3_busy_timeout(db_, 10000);
        }
    }
    ~DirectConnection() { sqlite3_close(db_); }
    DirectConnection(const DirectConnection&) = delete;
    DirectConnection& operator=(const DirectConnection&) = delete;
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

std::optional<std::string> QueryFirst(const std::string& path, const std::string& sql)
{
    DirectConnection connection(path);
    if (connection.get() == nullptr) {
        return std::nullopt;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection.get(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        return std::nullopt;
    }
    std::optional<std::string> result;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        result = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(statement);
    return result;
}

}  // namespace

std::string PeekText(const std::string& databasePath, const std::string& sql)
{
    return QueryFirst(databasePath, sql).value_or("<no row>");
}

std::int64_t PeekValue(const std::string& databasePath, const std::string& sql)
{
    auto text = QueryFirst(databasePath, sql);
    return text ? std::stoll(*text) : -1;
}

bool Execute(const std::string& databasePath, const std::string& sql)
{
    sqlite3* db = nullptr;
    const bool opened = sqlite3_open(databasePath.c_str(), &db) == SQLITE_OK;
    const bool ran = opened && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ran;
}

std::string CaseName(const std::string& description)
{
    std::string name = description;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

std::string CaptureStandardError(const std::function<void()>& action)
{
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    action();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

int CountOccurrences(const std::string& text, const std::string& piece)
{
    int count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) {
        ++count;
    }
    return count;
}

// ---- The lock-holding helper -----------------------------------------------

int RunLockHolder(int argc, char** argv)
{
    if (argc < 5) {
        return 90;
    }
    const std::string path = argv[2];
    const bool exclusive = std::string(argv[3]) == "exclusive";
    const int holdMilliseconds = std::atoi(argv[4]);

    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        return 91;
    }
    // The helper's own commit waits for readers to finish.
    sqlite3_busy_timeout(db, 20000);
    const char* begin = exclusive ? "BEGIN EXCLUSIVE;" : "BEGIN IMMEDIATE;";
    if (sqlite3_exec(db, begin, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA user_version = 9;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return 92;
    }
    std::cout << "ready" << std::endl;
    if (holdMilliseconds >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMilliseconds));
    } else {
        std::string line;
        std::getline(std::cin, line);  // any line, or the end of input, lets go
    }
    const int committed = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return committed == SQLITE_OK ? 0 : 93;
}

#if !defined(_WIN32)
#if defined(QUORVEL_COVERAGE_BUILD)
}  // namespace quorvel::test

// libgcov's: writes the counts gathered so far.
extern "C" void __gcov_dump(void);  // NOLINT(bugprone-reserved-identifier)

namespace quorvel::test {
#endif

void EndForkChild(int status)
{
#if defined(QUORVEL_COVERAGE_BUILD)
    __gcov_dump();
#endif
    _exit(status);
}
#endif

int RunSqlHelper(int argc, char** argv)
{
    if (argc < 4) {
        return 90;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(argv[2], &db) != SQLITE_OK) {
        sqlite3_close(db);
        return 91;
    }
    sqlite3_busy_timeout(db, 20000);
    const int ran = sqlite3_exec(db, argv[3], nullptr, nullptr, nullptr);
    if (ran != SQLITE_OK) {
        std::cerr << "--run-sql: " << sqlite3_errmsg(db) << std::endl;
    }
    sqlite3_close(db);
    return ran == SQLITE_OK ? 0 : 92;
}

}  // namespace quorvel::test
