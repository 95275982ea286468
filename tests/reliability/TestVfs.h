// Test VFSes in the manner of SQLite's own tests, wrapped around the
// platform's default VFS and made SQLite's default for the length of a
// call (the library opens its files through the default VFS).
//
// FaultVfs counts the file operations of a call and makes the k-th fail,
// once or from then on, with the error a real disk gives for it; it can
// also refuse every write that would take a folder past a size.
//
// CrashVfs holds back every write since a file's last sync, as a disk
// cache does, and at a chosen write or sync ends the process as a power
// loss would: of the held writes, each sector-sized piece is written whole,
// lost, or garbled, at random.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace quorvel::test {

// The file operations the test VFSes count.
enum class FileOperation { Open, Read, Write, Truncate, Sync, FileSize, Delete, Access, ShmMap };

// What a VFS of this file shares with its wrapped files.
struct VfsState;

// What both VFSes share: their state and their registration.
class WrappingVfs {
public:
    WrappingVfs(const WrappingVfs&) = delete;
    WrappingVfs& operator=(const WrappingVfs&) = delete;

    // Makes this VFS SQLite's default (initialising SQLite) or gives the
    // default back to the platform's.
    void Register();
    void Unregister();

protected:
    WrappingVfs(const char* name, bool crashes);
    ~WrappingVfs();
    VfsState* state_;
};

class FaultVfs : public WrappingVfs {
public:
    enum class Fault { Transient, Persistent };

    FaultVfs();

    // From now on, counts operations from 0 and fails the k-th (k >= 1):
    // once, or it and every one after it.  Writes fail with SQLITE_FULL
    // when `full`, SQLITE_IOERR_WRITE otherwise.
    void Arm(std::int64_t k, Fault fault, bool full);
    // No more failures; counting goes on.
    void Disarm();
    // Writes that would make the files of FOLDER hold more than LIMIT bytes
    // in all fail with SQLITE_FULL; a negative limit lifts it.
    void LimitSpace(const std::string& folder, std::int64_t limit);

    std::int64_t Operations() const;
    bool Failed() const;                     // a failure was given since Arm
    FileOperation FirstFailure() const;      // the operation it was given to
    int OpenFiles() const;                   // files opened and not closed
};

class CrashVfs : public WrappingVfs {
public:
    CrashVfs();

    // At the k-th write or sync from now (k >= 1), the process writes a
    // random choice of the held sectors, chosen with SEED, and ends at once
    // with _exit(EXIT_CODE).  k = 0: no crash.
    void CrashAt(std::int64_t k, unsigned seed, int exitCode);
    // Writes and syncs so far.
    std::int64_t WritesAndSyncs() const;
};

}  // namespace quorvel::test
