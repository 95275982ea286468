// A copy of the shared library loaded at run time, as a host that loads it
// with dlopen or LoadLibrary has it: its own load sequence, its own state,
// and the functions it exports.
#pragma once

#include "quorvel.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include "reliability/FailingAllocators.h"

#include <dlfcn.h>
#endif

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::test {

// The functions of a loaded copy of the shared library.
struct LoadedLibrary {
#if defined(_WIN32)
    using Handle = HMODULE;
    static Handle Load(const char* file) { return LoadLibraryA(file); }
    static void Unload(Handle handle) { FreeLibrary(handle); }
    static void* Symbol(Handle handle, const char* name)
    {
        return reinterpret_cast<void*>(GetProcAddress(handle, name));
    }
#else
    using Handle = void*;
    static Handle Load(const char* file) { return dlopen(file, RTLD_NOW | RTLD_LOCAL); }
    static void Unload(Handle handle) { dlclose(handle); }
    static void* Symbol(Handle handle, const char* name) { return dlsym(handle, name); }
#endif

    explicit LoadedLibrary(const char* file) : handle(Load(file))
    {
        if (handle != nullptr) {
            Find(setDBPath, "SetDBPath");
            Find(setCustomPath, "SetCustomPath");
            Find(getDBPath, "GetDBPath");
            Find(createTable, "CreateTableinDB");
            Find(updateValue, "UpdateValueinDB");
            Find(countRows, "CountRowsinDB");
            Find(getDateTime, "GetDateTimeOfDB");
            Find(getData, "GetDATAfromDB");
            Find(lastError, "QuorvelLastError");
            Find(bindNull, "QuorvelBindNull");
        }
    }
    ~LoadedLibrary() { Release(); }
    void Release()
    {
        if (handle != nullptr) {
            Unload(handle);
            handle = nullptr;
        }
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    template <typename F>
    void Find(F*& function, const char* name)
    {
        function = reinterpret_cast<F*>(Symbol(handle, name));
        allFound = allFound && function != nullptr;
    }

    Handle handle;
    bool allFound = true;
    decltype(&SetDBPath) setDBPath = nullptr;
    decltype(&SetCustomPath) setCustomPath = nullptr;
    decltype(&GetDBPath) getDBPath = nullptr;
    decltype(&CreateTableinDB) createTable = nullptr;
    decltype(&UpdateValueinDB) updateValue = nullptr;
    decltype(&CountRowsinDB) countRows = nullptr;
    decltype(&GetDateTimeOfDB) getDateTime = nullptr;
    decltype(&GetDATAfromDB) getData = nullptr;
    decltype(&QuorvelLastError) lastError = nullptr;
    decltype(&QuorvelBindNull) bindNull = nullptr;
};

#if !defined(_WIN32)
// Loads a copy into LIBRARY whose load ran out of memory for its database
// object: the copy's own load sequence meets a failing operator new (the
// suite's, which the copy uses too) at one allocation after another until
// the copy answers that it was not loaded properly.  LIBRARY stays empty
// when no allocation of the load made the copy so.
inline void LoadRunningOutOfMemory(std::optional<LoadedLibrary>& library)
{
    for (std::int64_t k = 1; k <= 16; ++k) {
        NewAllocator().Arm(k);
        library.emplace(QUORVEL_LIBRARY_FILE);
        NewAllocator().Disarm();
        if (library->handle != nullptr && library->allFound && !library->setCustomPath("/") &&
            std::string(library->lastError()).find("(no database object)") != std::string::npos) {
            return;
        }
        library.reset();
    }
}
#endif

}  // namespace quorvel::test
