// A Windows host that loads Quorvel.dll at run time from a folder other than
// its own, in one of the ways the README describes, makes calls, and checks
// which sqlite3.dll the process has loaded.  Its own folder holds no DLL and
// it imports no sqlite3.dll, so the sqlite3.dll found is the one Quorvel.dll
// binds.
//
//   quorvel_load_host WAY DLL_FOLDER DATA_FOLDER [SQLITE]
//
// WAY:
//   plain              LoadLibraryW with the full path, nothing else
//   altered            LoadLibraryExW, LOAD_WITH_ALTERED_SEARCH_PATH
//   dll-dir            LoadLibraryExW, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
//                      LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
//   set-dll-directory  SetDllDirectoryW, then LoadLibraryW
//   add-dll-directory  SetDefaultDllDirectories and AddDllDirectory, then
//                      LoadLibraryW
//   preloaded          the host loads DLL_FOLDER\sqlite3.dll by its full path
//                      first: one sqlite3.dll, the same for both
//   host-sqlite        the host loads a sqlite3.dll of its own (SQLITE, a
//                      full path elsewhere) first, then LoadLibraryW: Quorvel
//                      still binds DLL_FOLDER\sqlite3.dll, the host keeps its own;
//                      with none in DLL_FOLDER, Quorvel binds the host's
//   default-folders    plain, with no sqlite3.dll beside Quorvel.dll: Quorvel
//                      binds the one in a safe default folder (SQLITE, beside
//                      the program), never one in the current folder or on PATH
//   no-sqlite          plain, with no sqlite3.dll beside Quorvel.dll nor in the
//                      default folders: the load works, every call returns its
//                      failure value, and the reason says no sqlite3.dll was found
//   not-sqlite         plain, with no sqlite3.dll beside Quorvel.dll and a DLL
//                      named sqlite3.dll that lacks SQLite's functions beside
//                      the program (SQLITE): every call fails, the reason names
//                      that DLL as not SQLite, and it is not left loaded
//   threads            plain, then the first calls made by several threads at
//                      once, so that they bind sqlite3.dll side by side
// In every other way, each sqlite3.dll in the process must be
// DLL_FOLDER\sqlite3.dll, whatever lies in the current folder or on PATH.
// Exit status 0 when the way behaves as described, 1 otherwise, 2 for a
// usage error.
#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring Widen(const char* text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), size);
    wide.resize(wide.size() - 1);
    return wide;
}

std::string Narrow(const std::wstring& wide)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, text.data(), size, nullptr, nullptr);
    text.resize(text.size() - 1);
    return text;
}

// The full paths of the modules named sqlite3.dll loaded in this process.
std::vector<std::wstring> LoadedSqlites()
{
    std::vector<HMODULE> modules(256);
    DWORD needed = 0;
    while (K32EnumProcessModules(GetCurrentProcess(), modules.data(),
                                 static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed) &&
           needed > modules.size() * sizeof(HMODULE)) {
        modules.resize(needed / sizeof(HMODULE));
    }
    modules.resize(needed / sizeof(HMODULE));
    std::vector<std::wstring> found;
    for (HMODULE module : modules) {
        wchar_t path[MAX_PATH * 4] = {};
        const DWORD length = GetModuleFileNameW(module, path, static_cast<DWORD>(sizeof path / sizeof path[0]));
        const std::wstring name(path, length);
        const size_t separator = name.find_last_of(L"\\/");
        if (lstrcmpiW(name.substr(separator == std::wstring::npos ? 0 : separator + 1).c_str(), L"sqlite3.dll") ==
            0) {
            found.push_back(name);
        }
    }
    return found;
}

bool SamePath(const std::wstring& a, const std::wstring& b)
{
    wchar_t fullA[MAX_PATH * 4] = {};
    wchar_t fullB[MAX_PATH * 4] = {};
    GetFullPathNameW(a.c_str(), MAX_PATH * 4, fullA, nullptr);
    GetFullPathNameW(b.c_str(), MAX_PATH * 4, fullB, nullptr);
    return lstrcmpiW(fullA, fullB) == 0;
}

// Whether exactly the sqlite3.dll files in `expected` are loaded.
bool LoadedSqlitesAre(const std::vector<std::wstring>& expected)
{
    const std::vector<std::wstring> loaded = LoadedSqlites();
    bool same = loaded.size() == expected.size();
    for (const std::wstring& path : expected) {
        bool present = false;
        for (const std::wstring& module : loaded) {
            present = present || SamePath(module, path);
        }
        same = same && present;
    }
    if (!same) {
        std::printf("sqlite3.dll loaded from:");
        for (const std::wstring& module : loaded) {
            std::printf(" %s", Narrow(module).c_str());
        }
        std::printf("%s; expected:", loaded.empty() ? " nowhere" : "");
        for (const std::wstring& path : expected) {
            std::printf(" %s", Narrow(path).c_str());
        }
        std::puts("");
    }
    return same;
}

using SetText = bool (*)(const char*);
using Count = std::int64_t (*)(const char*);
using GetText = const char* (*)(const char*);
using LastError = const char* (*)();

template <typename Function>
Function Find(HMODULE dll, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

// Names the database in DATA, makes a table, counts and reads it.  With
// `works` false, every call must give its failure value instead, and
// QuorvelLastError() must hold `reason`.
int UseLibrary(HMODULE dll, const char* data, bool works, const std::string& reason = std::string())
{
    auto setDBPath = Find<SetText>(dll, "SetDBPath");
    auto setCustomPath = Find<SetText>(dll, "SetCustomPath");
    auto createTable = Find<SetText>(dll, "CreateTableinDB");
    auto countRows = Find<Count>(dll, "CountRowsinDB");
    auto getData = Find<GetText>(dll, "GetDATAfromDB");
    auto lastError = Find<LastError>(dll, "QuorvelLastError");
    if (setDBPath == nullptr || setCustomPath == nullptr || createTable == nullptr || countRows == nullptr ||
        getData == nullptr || lastError == nullptr) {
        std::puts("a function is missing");
        return 1;
    }
    if (!setDBPath("load.db") || !setCustomPath(data)) {
        std::puts("naming the database failed");
        return 1;
    }
    const bool created = createTable("CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES ('one');");
    const std::int64_t rows = countRows("SELECT count(*) FROM t;");
    const char* text = getData("SELECT x FROM t LIMIT 1;");
    if (works) {
        const bool ok = created && rows > 0 && text != nullptr && std::string(text) == "one";
        std::puts(ok ? "the library works" : "a call failed");
        return ok ? 0 : 1;
    }
    const bool failed = !created && rows == 0 && text != nullptr && *text == '\0';
    if (!failed) {
        std::puts("a call did not fail");
        return 1;
    }
    const std::string given = lastError();
    if (given.find(reason) == std::string::npos) {
        std::printf("every call failed, but the reason is \"%s\", not \"%s\"\n", given.c_str(), reason.c_str());
        return 1;
    }
    std::puts("every call gave its failure value, with the reason");
    return 0;
}

// The first calls of the process from kThreads threads let go at once: each
// binding of a SQLite function may race another thread's.  Every thread's
// calls must work.
constexpr int kThreads = 8;

struct ThreadStart {
    HMODULE dll;
    const char* data;
    HANDLE go;
    int status;
};

DWORD WINAPI FirstCalls(void* argument)
{
    auto* start = static_cast<ThreadStart*>(argument);
    WaitForSingleObject(start->go, INFINITE);
    auto createTable = Find<SetText>(start->dll, "CreateTableinDB");
    auto countRows = Find<Count>(start->dll, "CountRowsinDB");
    auto getData = Find<GetText>(start->dll, "GetDATAfromDB");
    const bool created = createTable("CREATE TABLE IF NOT EXISTS t(x);");
    const std::int64_t rows = countRows("SELECT count(*) + 1 FROM t;");
    const char* text = getData("SELECT 'one';");
    start->status = created && rows > 0 && text != nullptr && std::string(text) == "one" ? 0 : 1;
    return 0;
}

int UseLibraryFromThreads(HMODULE dll, const char* data)
{
    auto setDBPath = Find<SetText>(dll, "SetDBPath");
    auto setCustomPath = Find<SetText>(dll, "SetCustomPath");
    if (setDBPath == nullptr || setCustomPath == nullptr || !setDBPath("threads.db") || !setCustomPath(data)) {
        std::puts("naming the database failed");
        return 1;
    }
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<ThreadStart> starts(kThreads, ThreadStart{dll, data, go, 1});
    std::vector<HANDLE> threads;
    for (ThreadStart& start : starts) {
        threads.push_back(CreateThread(nullptr, 0, FirstCalls, &start, 0, nullptr));
    }
    SetEvent(go);
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    int failed = 0;
    for (size_t i = 0; i < threads.size(); ++i) {
        CloseHandle(threads[i]);
        failed += starts[i].status;
    }
    CloseHandle(go);
    std::printf(failed == 0 ? "every thread's first calls work\n" : "%d threads' first calls failed\n", failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::puts("usage: quorvel_load_host WAY DLL_FOLDER DATA_FOLDER [HOST_SQLITE]");
        return 2;
    }
    const std::string way = argv[1];
    const std::wstring folder = Widen(argv[2]);
    const std::wstring dll = folder + L"\\Quorvel.dll";
    const std::wstring ours = folder + L"\\sqlite3.dll";

    const std::wstring given = argc == 5 ? Widen(argv[4]) : std::wstring();
    const bool oursThere = GetFileAttributesW(ours.c_str()) != INVALID_FILE_ATTRIBUTES;
    std::vector<std::wstring> expected{ours};
    std::string reason;
    HMODULE library = nullptr;
    if (way == "plain" || way == "no-sqlite" || way == "default-folders" || way == "not-sqlite" ||
        way == "threads") {
        if ((way == "default-folders" || way == "not-sqlite") && given.empty()) {
            std::puts("default-folders and not-sqlite need the path of the sqlite3.dll beside the program");
            return 2;
        }
        library = LoadLibraryW(dll.c_str());
        expected.clear();
        if (way == "plain" || way == "threads") {
            expected.push_back(ours);
        } else if (way == "default-folders") {
            expected.push_back(given);
        } else if (way == "no-sqlite") {
            reason = "sqlite3.dll could not be loaded: none lies beside Quorvel.dll";
        } else {
            reason = "sqlite3.dll at " + Narrow(given) + " is not SQLite: it lacks sqlite3_open_v2";
        }
    } else if (way == "altered") {
        library = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    } else if (way == "dll-dir") {
        library = LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    } else if (way == "set-dll-directory") {
        SetDllDirectoryW(folder.c_str());
        library = LoadLibraryW(dll.c_str());
    } else if (way == "add-dll-directory") {
        SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        AddDllDirectory(folder.c_str());
        library = LoadLibraryW(dll.c_str());
    } else if (way == "preloaded" || way == "host-sqlite") {
        const std::wstring own = way == "preloaded" ? ours : given;
        HMODULE sqlite = own.empty() ? nullptr : LoadLibraryW(own.c_str());
        if (sqlite == nullptr) {
            std::puts("the host's sqlite3.dll did not load by its full path");
            return 1;
        }
        if (way == "host-sqlite") {
            // Quorvel's own when it lies beside Quorvel.dll, else the one
            // the process holds already.
            if (!oursThere) {
                expected.clear();
            }
            expected.push_back(own);
        }
        library = LoadLibraryW(dll.c_str());
    } else {
        std::puts("unknown way");
        return 2;
    }
    if (library == nullptr) {
        std::printf("the library did not load (error %lu)\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    int status = way == "threads" ? UseLibraryFromThreads(library, argv[3])
                                  : UseLibrary(library, argv[3], reason.empty(), reason);
    if (!LoadedSqlitesAre(expected)) {
        status = 1;
    }
    FreeLibrary(library);
    return status;
}
