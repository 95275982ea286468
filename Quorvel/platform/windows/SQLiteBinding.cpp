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
// sqlite3.dll there does it look elsewhere, and then only in the safe
// default folders (LOAD_LIBRARY_SEARCH_DEFAULT_DIRS: the program's folder,
// the system folders and the folders the host added with AddDllDirectory),
// never the current folder or PATH, where anyone who can write a file could
// plant one.  A sqlite3.dll the process has already loaded is found first,
// as the loader finds every module it holds by its name.  Whatever is bound
// stays bound (pinned) until the process ends, for every later load of
// Quorvel.dll too.
//
// A DLL found under the name that lacks SQLite's core functions is not
// SQLite: it is let go again and nothing is bound.
//
// The binding never happens while the loader lock is held: the library's
// static constructor calls sqlite3_initialize() during the load, and that
// call is answered here without loading anything; SQLite initialises
// itself at the first database open.  Every other function binds on first
// use, which is a data call of the host, outside DllMain.
//
// When no sqlite3.dll is bound, or the one bound lacks a function, the call
// gets a stand-in that fails the way SQLite fails for a database that
// cannot be opened (no handle, SQLITE_CANTOPEN), so every export returns its
// failure value, and the reason the stand-ins of sqlite3_errmsg and
// sqlite3_errstr give says why no SQLite was bound; nothing is raised.
#include <windows.h>
#include <delayimp.h>

#include <sqlite3.h>

#include <cstring>
#include <string>

#include "WideText.h"

namespace {

constexpr char kSqliteDll[] = "sqlite3.dll";
constexpr char kNotLoaded[] = "sqlite3.dll could not be loaded";

// The functions every SQLite this library can use exports: a DLL without
// one of them is some other library under SQLite's name.
constexpr const char* kCoreFunctions[] = {"sqlite3_open_v2", "sqlite3_prepare_v2", "sqlite3_step",
                                          "sqlite3_finalize", "sqlite3_close",     "sqlite3_errmsg",
                                          "sqlite3_errstr",  "sqlite3_exec",       "sqlite3_free"};

// The bound sqlite3.dll, or null once binding has failed, and then why (the
// text the stand-ins of sqlite3_errmsg and sqlite3_errstr give); written
// once, inside the one-time initialisation, and read only after it.
HMODULE boundSqlite = nullptr;
char bindFailure[1024] = "";
INIT_ONCE bindOnce = INIT_ONCE_STATIC_INIT;

void NoteBindFailure(const std::string& reason)
{
    // Cut to the buffer (only a path of thousands of characters reaches it).
    const size_t length = reason.copy(bindFailure, sizeof bindFailure - 1);
    bindFailure[length] = '\0';
}

// The full path of `module`'s file, empty when it cannot be had.
std::wstring ModulePath(HMODULE module)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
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
    return path;
}

// The full path of the file named `name` in the folder of `module`.
std::wstring InFolderOf(HMODULE module, const wchar_t* name)
{
    std::wstring path = ModulePath(module);
    const size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) {
        return std::wstring();
    }
    path.resize(separator + 1);
    return path + name;
}

// The full path of the file named `name` in the folder of this module.
std::wstring BesideThisModule(const wchar_t* name)
{
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&BesideThisModule), &self)) {
        return std::wstring();
    }
    return InFolderOf(self, name);
}

bool FileExists(const std::wstring& path)
{
    return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The Windows 7 systems without KB2533623 know no LOAD_LIBRARY_SEARCH_*
// flag: there the safe folders are tried one by one, by full path (a
// sqlite3.dll already loaded first, with a reference of its own).
HMODULE LoadFromDefaultFoldersByPath()
{
    HMODULE module = nullptr;
    if (GetModuleHandleExW(0, L"sqlite3.dll", &module)) {
        return module;
    }
    std::wstring system(MAX_PATH, L'\0');
    const UINT length = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
    system.resize(length > 0 && length < system.size() ? length : 0);
    for (const std::wstring& path :
         {InFolderOf(nullptr, L"sqlite3.dll"), system.empty() ? system : system + L"\\sqlite3.dll"}) {
        if (FileExists(path)) {
            return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

std::string WindowsError(DWORD error)
{
    return "Windows error " + std::to_string(error);
}

// Loads sqlite3.dll from the folder of Quorvel.dll, or when there is none
// there from the safe default folders; notes why when nothing loads.
HMODULE LoadSqlite()
{
    const std::wstring beside = BesideThisModule(L"sqlite3.dll");
    if (FileExists(beside)) {
        // sqlite3.dll's own imports from its folder or the system folders.
        HMODULE module = LoadLibraryExW(beside.c_str(), nullptr,
                                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
            // Windows 7 without KB2533623 knows no LOAD_LIBRARY_SEARCH_* flag.
            module = LoadLibraryExW(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        }
        // A sqlite3.dll beside Quorvel.dll that does not load is not
        // replaced by one found elsewhere.
        if (module == nullptr) {
            NoteBindFailure(std::string(kNotLoaded) + " from " + quorvel::Utf8FromWide(beside) + " (" +
                            WindowsError(GetLastError()) + ")");
        }
        return module;
    }
    HMODULE module = LoadLibraryExW(L"sqlite3.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
        module = LoadFromDefaultFoldersByPath();
    }
    if (module == nullptr) {
        const DWORD error = GetLastError();
        NoteBindFailure(std::string(kNotLoaded) + ": none lies beside Quorvel.dll" +
                        (beside.empty() ? std::string() : " (" + quorvel::Utf8FromWide(beside) + ")") +
                        (error == ERROR_MOD_NOT_FOUND
                             ? ", nor in the program's folder or the system folders"
                             : ", and the one in the program's or the system folders failed (" +
                                   WindowsError(error) + ")"));
    }
    return module;
}

// Null when `module` exports every core function, else the first it lacks.
const char* MissingCoreFunction(HMODULE module)
{
    for (const char* name : kCoreFunctions) {
        if (GetProcAddress(module, name) == nullptr) {
            return name;
        }
    }
    return nullptr;
}

BOOL CALLBACK Bind(PINIT_ONCE, PVOID, PVOID*)
{
    HMODULE module = LoadSqlite();
    if (module != nullptr) {
        if (const char* missing = MissingCoreFunction(module)) {
            NoteBindFailure("sqlite3.dll at " + quorvel::Utf8FromWide(ModulePath(module)) +
                            " is not SQLite: it lacks " + missing);
            FreeLibrary(module);
            module = nullptr;
        }
    }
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

// The reason no SQLite is bound; the generic one while the binding is still
// to be made (no call reads it before).
const char* BindFailure()
{
    return bindFailure[0] != '\0' ? bindFailure : kNotLoaded;
}

const char* ErrorMessage(sqlite3*)
{
    return BindFailure();
}

const char* ErrorText(int)
{
    return BindFailure();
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
