// The library's load and unload sequences, bound to the construction and
// destruction of one static object.
#include "lifetime/Lifetime.h"
#include "database/CallControl.h"
#include "database/SQLiteDB.h"
#include "threads/IdleCloser.h"
#include "threads/ThreadRecords.h"
#include "platform/Platform.h"

#include <chrono>
#include <new>
#include <thread>
#include <sqlite3.h>

namespace quorvel {

CSQLiteDB* theDatabase = nullptr;

namespace {

// The call lock, waited for up to about two seconds (see the unload).
bool TakeCallLockSoon() noexcept
{
    constexpr int kTries = 2000;
    for (int tries = 0; tries < kTries; ++tries) {
        if (TryLockCalls()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // GCOVR_EXCL_LINE: an unload that meets a call's moment under the lock is a race no test can aim at
    }
    return false;  // GCOVR_EXCL_LINE: as above
}

// Under the call lock, before a fork: no kept connection and no bind in
// flight crosses into the child.  A bind cannot be ended inside on POSIX, so
// the wait always ends.
void BeforeFork() noexcept
{
    CloseKeptConnectionsBeforeFork();
    (void)CloseRecordsToBinds();
}

}  // namespace

CTrevaskApp::CTrevaskApp() noexcept
{
    // Without the object every export answers with its failure value; the
    // load itself still completes.
    theDatabase = new (std::nothrow) CSQLiteDB();
    // The per-thread slot for the threads' texts: a TLS index or a key, no
    // library loaded and no thread started.
    StartThreadRecords();
    AllowIdleCloser();
    KeepCallLockAcrossForks(IdleCloserIsClosing, BeforeFork, OpenRecordsToBinds, ForgetIdleCloser);
    // This runs while the library is being loaded (on Windows inside
    // DllMain, under the loader lock).  sqlite3_initialize only sets up
    // SQLite's mutexes, allocator and VFS list: it loads no library and
    // starts no thread, so it cannot wait for the loader lock.  It does
    // nothing when the host has already initialised SQLite.  (On Windows,
    // where sqlite3.dll is bound at the first SQLite call, outside the
    // loader lock, this answers at once and SQLite initialises itself at
    // the first open.)
    sqlite3_initialize();
}

CTrevaskApp::~CTrevaskApp()
{
    // This runs when the library is unloaded and also when the process
    // exits, and at exit another thread of the host may still be inside a
    // call (on Windows it may even have been ended there).  Such a call owns
    // its connection and statement; it still needs its thread's record when
    // it ends, so while one is in flight the sequence leaves the object and
    // the records as they are and returns at once: the process is ending,
    // and SQLite's journal takes care of a write the call had not finished.
    // The lock is held only for moments (by a call's start or end, by the
    // idle closer between its closes), and the sequence waits for it a
    // little: an unload that gave up at such a moment would leave the
    // closer's thread running in unmapped code and its files open.  Only a
    // lock never let go (a thread ended while holding it, at process exit on
    // Windows) makes it give up.
    // GCOVR_EXCL_START: POSIX never reports the process ending, and only a thread ended while holding the lock keeps it held
    if (ProcessIsEnding() || !TakeCallLockSoon()) {
        return;
    }
    // GCOVR_EXCL_STOP
    // A bind works on its own record without the lock: the records are
    // closed to binds, and those in flight waited for, before any is freed.
    if (CallsInFlight() || !CloseRecordsToBinds()) {
        OpenRecordsToBinds();
        UnlockCalls();
        return;
    }
    // Keep-open's idle closer ends first (on POSIX it is waited for: its
    // code goes with the library); its thread never waits long: it closes
    // the connections due at that moment, each at once (no kept connection
    // is in WAL mode, so no close checkpoints), and then ends.
    if (LastThreadRecordsStart()) {
        StopIdleCloser();
    }
    if (CallsInFlight()) {  // GCOVR_EXCL_START: a call that starts while the closer is stopped is a race no test can aim at
        OpenRecordsToBinds();
        UnlockCalls();
        return;
    }  // GCOVR_EXCL_STOP
    // No call is in flight, and none can start before the object is gone:
    // a call that comes later finds no object and gives its failure value.
    delete theDatabase;
    theDatabase = nullptr;
    // Every thread's record goes, and no thread's end reaches the library.
    StopThreadRecords();
    ReleaseSpareMemoryOfCalls();
    OpenRecordsToBinds();  // when an outer load sequence keeps the records
    UnlockCalls();
    ReleaseRuntimeAtUnload();
}

namespace {
// Constructed when the library is loaded, before any export can be called,
// and destroyed when it is unloaded or the process exits.
CTrevaskApp applicationObject;
}  // namespace

}  // namespace quorvel
