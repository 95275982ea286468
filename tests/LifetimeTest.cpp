// Load and unload: the database object's life, the answers without it, and
// the shared library loaded and unloaded for real.
#include "threads/ThreadRecords.h"
#include "lifetime/Lifetime.h"
#include "support/LibraryTest.h"
#include "support/LoadedLibrary.h"

#include <sqlite3.h>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <pthread.h>
#endif

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace quorvel::test {
namespace {

#if !defined(_WIN32)
// A copy of the library whose load ran out of memory for its object: it
// loads, and every function answers with its failure value, says why, and
// creates nothing.  The texts it returns stay readable, and empty, whatever
// is called after them.
TEST(MissingDatabaseTest, EveryFunctionAnswersWithItsFailureValueAndTouchesNothing)
{
    TempFolder temp;
    ScopedEnv dataHome("XDG_DATA_HOME", temp.path());
    std::optional<LoadedLibrary> library;
    LoadRunningOutOfMemory(library);
    ASSERT_TRUE(library && library->allFound) << "no load of the library ran out of memory for its object";

    const char* dbPath = library->getDBPath();
    const char* dateTime = library->getDateTime("SELECT 1;");
    const char* data = library->getData("SELECT 1;");
    EXPECT_FALSE(library->setDBPath("app.db"));
    EXPECT_FALSE(library->setCustomPath(temp.path().c_str()));
    EXPECT_FALSE(library->createTable("CREATE TABLE t(x);"));
    EXPECT_FALSE(library->updateValue("CREATE TABLE t(x);"));
    EXPECT_EQ(library->countRows("SELECT 1;"), 0);
    EXPECT_STREQ(library->lastError(), "CountRowsinDB: the library is not loaded properly (no database object)");
    EXPECT_STREQ(library->getData("SELECT 2;"), "");

    EXPECT_STREQ(dbPath, "");
    EXPECT_STREQ(dateTime, "");
    EXPECT_STREQ(data, "");
    EXPECT_EQ(ListFolder(temp.path()), std::vector<std::string>{});
}
#endif

// The unload sequence with no call in flight frees the object; a call that
// comes later finds none, gives its failure value and says why.
TEST(UnloadTest, AfterTheUnloadEveryCallGivesItsFailureValue)
{
    TempFolder temp;
    CSQLiteDB* suites = theDatabase;  // the suite's own object, put back below
    {
        CTrevaskApp application;  // the load sequence, run again
        EXPECT_TRUE(SetDBPath("app.db"));
        EXPECT_TRUE(SetCustomPath(temp.path().c_str()));
        EXPECT_TRUE(CreateTableinDB("CREATE TABLE t(x);"));
        EXPECT_EQ(std::string(GetDBPath()), temp / "app.db");
    }
    EXPECT_FALSE(SetDBPath("app.db"));
    EXPECT_STREQ(QuorvelLastError(), "SetDBPath: the library is not loaded properly (no database object)");
    EXPECT_STREQ(GetDBPath(), "");
    EXPECT_FALSE(UpdateValueinDB("INSERT INTO t VALUES (1);"));
    EXPECT_EQ(PeekValue(temp / "app.db", "SELECT count(*) FROM t;"), 0);
    EXPECT_FALSE(QuorvelSetThreadLocation(temp.path().c_str(), "app.db"));
    EXPECT_STREQ(QuorvelLastError(),
                 "QuorvelSetThreadLocation: the library is not loaded properly (no database object)");
    theDatabase = suites;
}

// A call on another thread owns its connection and needs its thread's
// record when it ends: an unload (a host exiting) while it waits on a busy
// file leaves the object and the records alone, never waits for the call,
// and the call then ends with its true answer.
TEST(UnloadTest, ACallInFlightKeepsWhatItNeedsAndEndsWithItsAnswer)
{
    TempFolder temp;
    const std::string path = temp / "app.db";
    ASSERT_TRUE(Execute(path, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);"));
    CSQLiteDB* saved = theDatabase;
    RecordingPlatform platform;
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool unloaded = false;
    platform.onPause = [&](int) {
        std::unique_lock<std::mutex> lock(mutex);
        waiting = true;
        changed.notify_all();
        changed.wait(lock, [&] { return unloaded; });
    };

    std::optional<CTrevaskApp> application(std::in_place);
    ASSERT_TRUE(SetDBPath("app.db"));
    ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
    std::int64_t count = -1;
    std::string reason = "not called";
    std::thread call;
    {
        LockHolder holder(path, LockHolder::Mode::Exclusive);
        call = std::thread([&] {
            count = CountRowsinDB("SELECT count(*) FROM t;");
            reason = QuorvelLastError();
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return waiting; });
        }
        application.reset();  // the unload sequence, while the call waits
        EXPECT_EQ(std::string(GetDBPath()), path) << "the location went while a call was in flight";
        ASSERT_EQ(holder.Release(), 0);
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        unloaded = true;
    }
    changed.notify_all();
    call.join();
    EXPECT_EQ(count, 3);
    EXPECT_EQ(reason, "");

    // What the skipped unload would have freed.
    delete theDatabase;
    StopThreadRecords();
    theDatabase = saved;
}

// Threads that called (and so have a record of their last error), then
// outlive an unload of the library, then end: nothing of the library is
// left to run at their end (no key destructor, no emulated-TLS destructor),
// so the process goes on.  Under valgrind and the sanitizers the records
// must also all be freed by the unload.
TEST(SharedLibraryTest, ThreadsThatOutliveAnUnloadEndSafely)
{
    TempFolder temp;
    constexpr int kThreads = 4;
    std::mutex mutex;
    std::condition_variable changed;
    int called = 0;
    bool unloaded = false;
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    {
        LoadedLibrary library(QUORVEL_LIBRARY_FILE);
        ASSERT_NE(library.handle, nullptr);
        ASSERT_TRUE(library.allFound);
        ASSERT_TRUE(library.setDBPath("app.db"));
        ASSERT_TRUE(library.setCustomPath(temp.path().c_str()));
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                library.updateValue("nonsense;");
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    errors[i] = library.lastError();
                    ++called;
                    changed.notify_all();
                    changed.wait(lock, [&] { return unloaded; });
                }
                // Ends after the unload.
            });
        }
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return called == kThreads; });
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        unloaded = true;
    }
    changed.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& error : errors) {
        EXPECT_EQ(error.rfind("UpdateValueinDB: ", 0), 0u) << error;
    }
    // The library loads and records again afterwards.
    LoadedLibrary again(QUORVEL_LIBRARY_FILE);
    ASSERT_NE(again.handle, nullptr);
    EXPECT_FALSE(again.updateValue("nonsense;"));
    EXPECT_STRNE(again.lastError(), "");
}

TEST(SharedLibraryTest, LoadsRunsTheFunctionsAndUnloads)
{
    TempFolder temp;
    ScopedEnv dataHome("XDG_DATA_HOME", temp / "data");
    for (int cycle = 0; cycle < 3; ++cycle) {
        LoadedLibrary library(QUORVEL_LIBRARY_FILE);
        ASSERT_NE(library.handle, nullptr);
        ASSERT_TRUE(library.allFound);

        // Every load starts with no location: nothing is saved between loads.
        EXPECT_STREQ(library.getDBPath(), kPathSeparator);
        ASSERT_TRUE(library.setDBPath("app.db"));
        EXPECT_EQ(std::string(library.getDBPath()), ExpectedDefaultFolder() + kPathSeparator + "app.db");
        ASSERT_TRUE(library.setCustomPath(temp.path().c_str()));
        ASSERT_TRUE(library.createTable("CREATE TABLE IF NOT EXISTS t(x, at TEXT);"));
        ASSERT_TRUE(library.updateValue("INSERT INTO t VALUES (1, '2026-12-22 12:00:00');"));
        EXPECT_EQ(library.countRows("SELECT count(*) FROM t;"), cycle + 1);
        EXPECT_STREQ(library.getDateTime("SELECT max(at) FROM t;"), "2026-12-22 12:00:00");
        EXPECT_STREQ(library.getData("SELECT sum(x) FROM t;"), std::to_string(cycle + 1).c_str());
    }
}

TEST(SharedLibraryTest, LoadsAndUnloadsWithNoCallInBetween)
{
    for (int cycle = 0; cycle < 20; ++cycle) {
        LoadedLibrary library(QUORVEL_LIBRARY_FILE);
        ASSERT_NE(library.handle, nullptr);
    }
    // SQLite is still usable by the host afterwards.
    TempFolder temp;
    EXPECT_TRUE(Execute(temp / "host.db", "CREATE TABLE t(x);"));
}

#if defined(_WIN32)
// What a cycle could leave behind on Windows: TLS slots (the process has
// 1,088), handles and private memory.
struct ProcessResources {
    int freeTlsSlots = 0;
    long handles = 0;
    SIZE_T privateBytes = 0;
};

// The process's open handles, from the system's handle table
// (NtQuerySystemInformation, SystemExtendedHandleInformation) filtered to
// this process: Wine 8 answers GetProcessHandleCount with a count of 0.
// -1 when the table cannot be read.
long OpenHandles()
{
    struct HandleEntry {
        void* object;
        ULONG_PTR process;
        ULONG_PTR handle;
        ULONG access;
        USHORT creatorBackTrace;
        USHORT objectType;
        ULONG attributes;
        ULONG reserved;
    };
    struct HandleTable {
        ULONG_PTR count;
        ULONG_PTR reserved;
        HandleEntry entries[1];
    };
    using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
    constexpr ULONG kSystemExtendedHandleInformation = 64;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) {
        return -1;
    }
    std::vector<ULONG_PTR> buffer(8192);
    for (;;) {
        const ULONG size = static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR));
        ULONG needed = 0;
        const LONG status = query(kSystemExtendedHandleInformation, buffer.data(), size, &needed);
        if (status == kInfoLengthMismatch && buffer.size() < (size_t{1} << 26)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0) {
            return -1;
        }
        break;
    }
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    const ULONG_PTR self = GetCurrentProcessId();
    long handles = 0;
    for (ULONG_PTR i = 0; i < table->count; ++i) {
        handles += table->entries[i].process == self ? 1 : 0;
    }
    return handles;
}

ProcessResources MeasureProcess()
{
    ProcessResources now;
    std::vector<DWORD> taken;
    for (DWORD slot; (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;) {
        taken.push_back(slot);
    }
    for (const DWORD slot : taken) {
        TlsFree(slot);
    }
    now.freeTlsSlots = static_cast<int>(taken.size());
    now.handles = OpenHandles();
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof(memory);
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory));
    // The commit charge: the private bytes (Wine reports it here and leaves
    // PrivateUsage at 0).
    now.privateBytes = memory.PagefileUsage;
    return now;
}

// The handle count sees handles come and go, so a count that stays the
// same over the cycles means something.
TEST(SharedLibraryTest, TheHandleCountSeesHandlesOpenAndClose)
{
    const long before = OpenHandles();
    ASSERT_GT(before, 0) << "the process's handles cannot be counted";
    std::vector<HANDLE> events;
    for (int i = 0; i < 5; ++i) {
        events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_NE(events.back(), nullptr);
    }
    EXPECT_EQ(OpenHandles(), before + 5);
    for (HANDLE event : events) {
        CloseHandle(event);
    }
    EXPECT_EQ(OpenHandles(), before);
}
#endif

// Keep-open mode: the connections kept (one of a thread that has ended too)
// and the idle closer go with every unload, and the next load is a fresh
// instance (Windows: the closer holds no reference that keeps the DLL
// loaded).  Nothing of them is left in the process over the cycles.
TEST(SharedLibraryTest, KeptConnectionsGoWithEveryUnload)
{
    const char* setting = std::getenv("QUORVEL_LOAD_CYCLES");
    const int cycles = setting != nullptr && std::atoi(setting) > 0 ? std::atoi(setting) : 1000;
    TempFolder temp;
    const std::string file = temp / "kept.db";
    ASSERT_TRUE(Execute(file, "CREATE TABLE t(x);"));
#if defined(_WIN32)
    ProcessResources afterFirst;
#else
    int descriptorsAfterFirst = -1;
    std::size_t threadsAfterFirst = 0;
#endif
    for (int cycle = 0; cycle < cycles; ++cycle) {
        {
            LoadedLibrary library(QUORVEL_LIBRARY_FILE);
            ASSERT_TRUE(library.allFound);
            ASSERT_STREQ(library.getDBPath(), kPathSeparator) << "cycle " << cycle << ": not a fresh instance";
            auto setKeepOpen = reinterpret_cast<bool (*)(int64_t)>(LoadedLibrary::Symbol(library.handle, "QuorvelSetKeepOpen"));
            ASSERT_NE(setKeepOpen, nullptr);
            ASSERT_TRUE(setKeepOpen(60000));
            ASSERT_TRUE(library.setDBPath("kept.db"));
            ASSERT_TRUE(library.setCustomPath(temp.path().c_str()));
            ASSERT_TRUE(library.updateValue("INSERT INTO t VALUES (1);"));
            // One kept on another thread too, whose thread has ended.
            std::thread([&] { library.countRows("SELECT count(*) FROM t;"); }).join();
            ASSERT_TRUE(ProcessHoldsFileNow(file)) << "cycle " << cycle;
        }
        ASSERT_FALSE(ProcessHoldsFileNow(file)) << "cycle " << cycle << ": a kept connection outlived the unload";
        if (cycle == 0) {
#if defined(_WIN32)
            afterFirst = MeasureProcess();
#else
            descriptorsAfterFirst = OpenDescriptors();
            threadsAfterFirst = ListFolder("/proc/self/task").size();
#endif
        }
    }
#if defined(_WIN32)
    const ProcessResources afterAll = MeasureProcess();
    ASSERT_GT(afterFirst.handles, 0) << "the process's handles cannot be counted";
    EXPECT_LE(afterAll.handles, afterFirst.handles + 16) << "handles left behind";
#else
    EXPECT_EQ(OpenDescriptors(), descriptorsAfterFirst) << "descriptors left behind";
    EXPECT_EQ(ListFolder("/proc/self/task").size(), threadsAfterFirst) << "threads left behind";
#endif
    EXPECT_EQ(PeekValue(file, "SELECT count(*) FROM t;"), cycles);
}

// Keep-open mode in the shared library as hosts load it: the connection of
// a thread that has ended is closed within about a second, with no other
// call (on Windows the thread's end reaches the DLL's entry point).
TEST(SharedLibraryTest, AnEndedThreadsKeptConnectionIsClosedWithNoOtherCall)
{
    TempFolder temp;
    const std::string file = temp / "thread.db";
    ASSERT_TRUE(Execute(file, "CREATE TABLE t(x);"));
    LoadedLibrary library(QUORVEL_LIBRARY_FILE);
    ASSERT_TRUE(library.allFound);
    auto setKeepOpen = reinterpret_cast<bool (*)(int64_t)>(LoadedLibrary::Symbol(library.handle, "QuorvelSetKeepOpen"));
    auto setThreadLocation = reinterpret_cast<bool (*)(const char*, const char*)>(
        LoadedLibrary::Symbol(library.handle, "QuorvelSetThreadLocation"));
    ASSERT_NE(setKeepOpen, nullptr);
    ASSERT_NE(setThreadLocation, nullptr);
    ASSERT_TRUE(setKeepOpen(60000));
    std::thread([&] {
        EXPECT_TRUE(setThreadLocation(temp.path().c_str(), "thread.db"));
        EXPECT_EQ(library.countRows("SELECT count(*) FROM t;"), 0);
        EXPECT_TRUE(ProcessHoldsFileNow(file));
    }).join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (ProcessHoldsFileNow(file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(ProcessHoldsFileNow(file)) << "the ended thread's connection is still open";
}

// A host that loads the library for each piece of work: every cycle calls
// into it, and nothing (memory, files, SQLite state) piles up across cycles.
TEST(SharedLibraryTest, AThousandLoadCallUnloadCyclesLeaveNothingBehind)
{
    const char* setting = std::getenv("QUORVEL_LOAD_CYCLES");
#if defined(_WIN32)
    // More than the 1,088 TLS slots of a process: a slot left per cycle
    // would end the run.
    constexpr int kDefaultCycles = 3000;
#else
    // More than the 1,024 thread keys of a process (PTHREAD_KEYS_MAX): a
    // key left per cycle would end the run.
    constexpr int kDefaultCycles = 1100;
#endif
    const int cycles = setting != nullptr && std::atoi(setting) > 0 ? std::atoi(setting) : kDefaultCycles;
    TempFolder temp;
    ScopedEnv dataHome("XDG_DATA_HOME", temp / "data");
    ASSERT_TRUE(Execute(temp / "app.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"));
#if defined(_WIN32)
    // No TLS slot is left, not even by the first load: the one a first load
    // can leave (imm32.dll's, which Windows keeps loaded once shell32.dll
    // has brought it in) is taken already, as this program imports
    // shell32.dll itself.
    const ProcessResources beforeFirst = MeasureProcess();
    ProcessResources afterFirst;
#else
    int descriptorsAfterFirst = -1;
#endif
    for (int cycle = 0; cycle < cycles; ++cycle) {
        LoadedLibrary library(QUORVEL_LIBRARY_FILE);
        ASSERT_NE(library.handle, nullptr);
        ASSERT_TRUE(library.setDBPath("app.db"));
        ASSERT_TRUE(library.setCustomPath(temp.path().c_str()));
        ASSERT_EQ(library.countRows("SELECT count(*) FROM t;"), 2) << "cycle " << cycle;
        if (cycle == 0) {
#if defined(_WIN32)
            library.Release();
            afterFirst = MeasureProcess();
#else
            descriptorsAfterFirst = OpenDescriptors();
#endif
        }
    }
#if defined(_WIN32)
    const ProcessResources afterAll = MeasureProcess();
    // A small fixed allowance for what the process itself moves; nothing
    // that grows with the number of cycles.
    EXPECT_EQ(afterAll.freeTlsSlots, beforeFirst.freeTlsSlots) << "TLS slots left behind";
    ASSERT_GT(afterFirst.handles, 0) << "the process's handles cannot be counted";
    EXPECT_LE(afterAll.handles, afterFirst.handles + 16) << "handles left behind";
    EXPECT_LE(afterAll.privateBytes, afterFirst.privateBytes + 2 * 1024 * 1024) << "private memory left behind";
    RecordProperty("cycles", cycles);
    RecordProperty("private_bytes_growth", std::to_string(static_cast<long long>(afterAll.privateBytes) -
                                                          static_cast<long long>(afterFirst.privateBytes)));
#else
    EXPECT_EQ(OpenDescriptors(), descriptorsAfterFirst) << "file descriptors piled up over the cycles";
#endif
    EXPECT_TRUE(Execute(temp / "app.db", "PRAGMA busy_timeout = 0; BEGIN EXCLUSIVE; COMMIT;"))
        << "a connection was left holding the file";
}

#if !defined(_WIN32)
// A process that has used up its thread keys (PTHREAD_KEYS_MAX) before it
// loads the library: the library has nowhere to keep a thread's texts, yet
// every call does its work; the texts are empty and the reasons say why.
TEST(SharedLibraryTest, WithNoThreadKeyLeftCallsWorkAndTheirTextsAreEmpty)
{
    TempFolder temp;
    std::vector<pthread_key_t> keys;
    keys.reserve(2048);
    for (pthread_key_t key; pthread_key_create(&key, nullptr) == 0;) {
        keys.push_back(key);
    }
    std::optional<LoadedLibrary> library(std::in_place, QUORVEL_LIBRARY_FILE);
    for (const pthread_key_t key : keys) {
        pthread_key_delete(key);
    }
    ASSERT_NE(library->handle, nullptr);
    ASSERT_TRUE(library->allFound);
    ASSERT_TRUE(library->setDBPath("app.db"));
    ASSERT_TRUE(library->setCustomPath(temp.path().c_str()));
    EXPECT_TRUE(library->createTable("CREATE TABLE t(x); INSERT INTO t VALUES ('stored');"));
    EXPECT_EQ(library->countRows("SELECT count(*) FROM t;"), 1);
    EXPECT_STREQ(library->getData("SELECT x FROM t;"), "");
    EXPECT_STREQ(library->getDBPath(), "");
    EXPECT_FALSE(library->bindNull(1));
    EXPECT_STREQ(library->lastError(), "QuorvelLastError: no memory for this thread's record");
    library.reset();
    EXPECT_EQ(PeekText(temp / "app.db", "SELECT x FROM t;"), "stored");
}
#endif

TEST(SharedLibraryTest, BooleanAndIntegerResultsHaveTheirDocumentedWidths)
{
    static_assert(sizeof(decltype(SetDBPath(nullptr))) == 1, "boolean results are one byte");
    static_assert(sizeof(decltype(CountRowsinDB(nullptr))) == 8, "the count is 64 bits");
    static_assert(std::is_signed_v<decltype(CountRowsinDB(nullptr))>, "the count is signed");
}


}  // namespace
}  // namespace quorvel::test
