// How Quorvel.dll finds sqlite3.dll.
//
// Quorvel.dll delay-loads sqlite3.dll (the build links it with a delay-import
// library made by dlltool), so the Windows loader does not look for it when
// the host loads Quorvel.dll.  Left to itself, the loader would search the
// host's folder, the system folders, the current folder and PATH, but never
// the folder Quorvel.dll was loaded from: a host loading
// C:\Libs\Quorvel.dll by its full path would fail with error 126, or bind a
// sqlite3.dll planted in its current folder.
//
// Instead, the first SQLite function Quorvel calls goes through the MinGW
// delay-load helper, whose notification hook below loads sqlite3.dll from
// Quorvel.dll's own folder, by its full path.  Only when there is no
// sqlite3.dll there does it fall back to the normal search
// (LoadLibraryW(L"sqlite3.dll"), which also finds a sqlite3.dll the process
// has already loaded).  Whatever is bound stays bound (pinned) until the
// process ends, for every later load of Quorvel.dll too.
//
// The binding never happens while the loader lock is held: the library's
// static constructor calls sqlite3_initialize() during the load, and that
// call is answered here without loading anything; SQLite initialises
// itself at the first database open.  Every other function binds on first
// use, which is a data call of the host, outside DllMain.
//
// When no sqlite3.dll can be loaded, or the one found lacks a function, the
// call gets a stand-in that fails the way SQLite fails for a database that
// cannot be opened (no handle, SQLITE_CANTOPEN), so every export returns its
// failure value; nothing is raised.
#include <windows.h>
#include <delayimp.h>

#include <sqlite3.h>

#include <cstring>
#include <string>

namespace {

constexpr char kSqliteDll[] = "sqlite3.dll";
constexpr char kNotLoaded[] = "sqlite3.dll could not be loaded";

// The bound sqlite3.dll, or null once binding has failed; written once,
// inside the one-time initialisation.
HMODULE boundSqlite = nullptr;
INIT_ONCE bindOnce = INIT_ONCE_STATIC_INIT;

// The full path of the file named `name` in the folder of this module.
std::wstring BesideThisModule(const wchar_t* name)
{
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&BesideThisModule), &self)) {
        return std::wstring();
    }
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return std::wstring();
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        // Truncated: long paths (\\?\) reach 32,767 characters.
        if (path.size() >= 32768) {
            return std::wstring();
        }
        path.resize(path.size() * 2);
    }
    const size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        return std::wstring();
    }
    path.resize(separator + 1);
    return path + name;
}

HMODULE LoadSqlite()
{
    const std::wstring beside = BesideThisModule(L"sqlite3.dll");
    if (!beside.empty() && GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES) {
        // sqlite3.dll's own imports from its folder or the system folders.
        HMODULE module = LoadLibraryExW(beside.c_str(), nullptr,
                                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
            // Windows 7 without KB2533623 knows no LOAD_LIBRARY_SEARCH_* flag.
            module = LoadLibraryExW(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        }
        // A sqlite3.dll beside Quorvel.dll that does not load is not
        // replaced by one found elsewhere.
        return module;
    }
    return LoadLibraryW(L"sqlite3.dll");
}

BOOL CALLBACK Bind(PINIT_ONCE, PVOID, PVOID*)
{
    HMODULE module = LoadSqlite();
    if (module != nullptr) {
        // Pinned, so that it outlives every load and unload of Quorvel.dll
        // without a reference taken per load; the one LoadLibrary took is
        // then given back.
        HMODULE pinned = nullptr;
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                               reinterpret_cast<LPCWSTR>(module), &pinned)) {
            FreeLibrary(module);
            module = pinned;
        }
    }
    boundSqlite = module;
    return TRUE;
}

HMODULE BoundSqlite()
{
    InitOnceExecuteOnce(&bindOnce, Bind, nullptr, nullptr);
    return boundSqlite;
}

// Whether the binding has been made (successfully or not), without making it.
bool BindingDone()
{
    BOOL pending = FALSE;
    return InitOnceBeginInitialize(&bindOnce, INIT_ONCE_CHECK_ONLY, &pending, nullptr) && !pending;
}

// Stand-ins for the SQLite functions the library calls while no SQLite is
// bound: the answers of a SQLite that has opened nothing and can open
// nothing.
int Succeeds()
{
    return SQLITE_OK;
}

int OpenFails(const char*, sqlite3** db, int, const char*)
{
    if (db != nullptr) {
        *db = nullptr;
    }
    return SQLITE_CANTOPEN;
}

int ExecFails(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char** message)
{
    if (message != nullptr) {
        *message = nullptr;
    }
    return SQLITE_MISUSE;
}

int PrepareFails(sqlite3*, const char*, int, sqlite3_stmt** statement, const char** tail)
{
    if (statement != nullptr) {
        *statement = nullptr;
    }
    if (tail != nullptr) {
        *tail = nullptr;
    }
    return SQLITE_MISUSE;
}

const char* ErrorMessage(sqlite3*)
{
    return kNotLoaded;
}

const char* ErrorText(int)
{
    return kNotLoaded;
}

char* NoText(const char*, ...)
{
    return nullptr;
}

// Every other function takes a handle, a statement or memory that only a
// bound SQLite can have given, so the caller has none: it returns 0 (null,
// SQLITE_OK for closing or finalising nothing, as SQLite does).
sqlite3_int64 ReturnsZero()
{
    return 0;
}

struct StandIn {
    const char* name;
    FARPROC function;
};

template <typename Function>
FARPROC AsProc(Function* function)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(function));
}

FARPROC StandInFor(const char* name)
{
    const StandIn standIns[] = {
        {"sqlite3_initialize", AsProc(Succeeds)},
        {"sqlite3_open_v2", AsProc(OpenFails)},
        {"sqlite3_exec", AsProc(ExecFails)},
        {"sqlite3_prepare_v2", AsProc(PrepareFails)},
        {"sqlite3_errmsg", AsProc(ErrorMessage)},
        {"sqlite3_errstr", AsProc(ErrorText)},
        {"sqlite3_mprintf", AsProc(NoText)},
    };
    if (name != nullptr) {
        for (const StandIn& standIn : standIns) {
            if (std::strcmp(standIn.name, name) == 0) {
                return standIn.function;
            }
        }
    }
    return AsProc(ReturnsZero);
}

bool IsInitialize(const char* name)
{
    return name != nullptr && std::strcmp(name, "sqlite3_initialize") == 0;
}

// The delay-load helper's notification hook.  At the start of each
// resolution it either lets the helper go on (the function exists in the
// bound sqlite3.dll; the helper then asks for the module before loading one
// itself, and gets ours) or hands back a stand-in, which the helper returns
// without writing it into the import table, so a later call tries again.
FARPROC WINAPI NotifyHook(unsigned notification, PDelayLoadInfo info)
{
    if (info == nullptr || info->szDll == nullptr || lstrcmpiA(info->szDll, kSqliteDll) != 0) {
        return nullptr;
    }
    const char* name = info->dlp.fImportByName ? info->dlp.szProcName : nullptr;
    switch (notification) {
    case dliStartProcessing: {
        if (IsInitialize(name) && !BindingDone()) {
            return StandInFor(name);
        }
        HMODULE sqlite = BoundSqlite();
        if (sqlite == nullptr || name == nullptr || GetProcAddress(sqlite, name) == nullptr) {
            return StandInFor(name);
        }
        return nullptr;
    }
    case dliNotePreLoadLibrary:
        return reinterpret_cast<FARPROC>(BoundSqlite());
    default:
        return nullptr;
    }
}

}  // namespace

// Read by the MinGW delay-load helper (__delayLoadHelper2).  Declared
// first, then defined, so that the definition is not an initialised extern.
extern "C" {
extern PfnDliHook __pfnDliNotifyHook2;
PfnDliHook __pfnDliNotifyHook2 = NotifyHook;
}
