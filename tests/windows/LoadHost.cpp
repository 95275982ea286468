// A Windows host that loads Quorvel.dll at run time from a folder other than
// its own, in one of the ways the README describes, and makes a call.  Its
// own folder holds no sqlite3.dll and it imports none, so where Windows
// finds Quorvel's sqlite3.dll is up to the way chosen.
//
//   quorvel_load_host.exe WAY DLL_FOLDER DATA_FOLDER
//
// WAY: plain (LoadLibraryW with the full path: expected to fail with error
// 126), altered (LoadLibraryExW, LOAD_WITH_ALTERED_SEARCH_PATH), dll-dir
// (LoadLibraryExW, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
// LOAD_LIBRARY_SEARCH_DEFAULT_DIRS), set-dll-directory (SetDllDirectoryW),
// add-dll-directory (AddDllDirectory with SetDefaultDllDirectories),
// preloaded (the host loads sqlite3.dll by its full path first; Quorvel.dll
// then binds to that copy).
// Exit status 0 when the way behaves as described, 1 otherwise, 2 for a
// usage error.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::wstring Widen(const char* text)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), size);
    wide.resize(wide.size() - 1);
    return wide;
}

// Loads the DLL, names the database in DATA, makes a table and counts it.
int UseLibrary(HMODULE dll, const char* data)
{
    using SetText = bool (*)(const char*);
    using Count = std::int64_t (*)(const char*);
    auto setDBPath = reinterpret_cast<SetText>(reinterpret_cast<void*>(GetProcAddress(dll, "SetDBPath")));
    auto setCustomPath = reinterpret_cast<SetText>(reinterpret_cast<void*>(GetProcAddress(dll, "SetCustomPath")));
    auto createTable = reinterpret_cast<SetText>(reinterpret_cast<void*>(GetProcAddress(dll, "CreateTableinDB")));
    auto countRows = reinterpret_cast<Count>(reinterpret_cast<void*>(GetProcAddress(dll, "CountRowsinDB")));
    if (setDBPath == nullptr || setCustomPath == nullptr || createTable == nullptr || countRows == nullptr) {
        std::puts("a function is missing");
        return 1;
    }
    const bool works = setDBPath("load.db") && setCustomPath(data) &&
                       createTable("CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES (1);") &&
                       countRows("SELECT count(*) FROM t;") > 0;
    std::puts(works ? "the library works" : "a call failed");
    return works ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::puts("usage: quorvel_load_host WAY DLL_FOLDER DATA_FOLDER");
        return 2;
    }
    const std::string way = argv[1];
    const std::wstring folder = Widen(argv[2]);
    const std::wstring dll = folder + L"\\Quorvel.dll";

    HMODULE library = nullptr;
    if (way == "plain") {
        library = LoadLibraryW(dll.c_str());
        const DWORD error = GetLastError();
        if (library == nullptr && error == ERROR_MOD_NOT_FOUND) {
            std::puts("failed with error 126, as described");
            return 0;
        }
        std::printf("expected error 126, got %s (error %lu)\n", library != nullptr ? "the library" : "no library",
                    static_cast<unsigned long>(error));
        return 1;
    }
    if (way == "altered") {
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
    } else if (way == "preloaded") {
        HMODULE sqlite = LoadLibraryW((folder + L"\\sqlite3.dll").c_str());
        if (sqlite == nullptr) {
            std::puts("sqlite3.dll did not load by its full path");
            return 1;
        }
        library = LoadLibraryW(dll.c_str());
        // Quorvel's import is bound to the copy already loaded.
        if (library != nullptr && GetModuleHandleW(L"sqlite3.dll") != sqlite) {
            std::puts("Quorvel.dll did not use the sqlite3.dll already loaded");
            return 1;
        }
    } else {
        std::puts("unknown way");
        return 2;
    }
    if (library == nullptr) {
        std::printf("the library did not load (error %lu)\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    const int status = UseLibrary(library, argv[3]);
    FreeLibrary(library);
    return status;
}
