// The library's load and unload sequences, bound to the construction and
// destruction of one static object.
#include "database/SQLiteDB.h"
#include "platform/Platform.h"

#include <new>
#include <sqlite3.h>

namespace quorvel {

CSQLiteDB* theDatabase = nullptr;

CTrevaskApp::CTrevaskApp()
{
    // Without the object every export answers with its failure value; the
    // load itself still completes.
    theDatabase = new (std::nothrow) CSQLiteDB();
    // This runs while the library is being loaded (on Windows inside
    // DllMain, under the loader lock).  sqlite3_initialize only sets up
    // SQLite's mutexes, allocator and VFS list: it loads no library and
    // starts no thread, so it cannot wait for the loader lock.  It does
    // nothing when the host has already initialised SQLite.
    sqlite3_initialize();
}

CTrevaskApp::~CTrevaskApp()
{
    if (theDatabase != nullptr && theDatabase->dbHandle != nullptr) {
        theDatabase->CloseDatabase(theDatabase->dbHandle);
    }
    delete theDatabase;
    theDatabase = nullptr;
    ReleaseRuntimeAtUnload();
}

namespace {
// Constructed when the library is loaded, before any export can be called,
// and destroyed when it is unloaded, after the last call has returned.
CTrevaskApp applicationObject;
}  // namespace

}  // namespace quorvel
