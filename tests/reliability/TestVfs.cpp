/*
 * Puts a layer between SQLite and the platform's default VFS that can fail chosen file operations
 * or end the process in the middle of writing. SQLite calls the functions in the two method
 * tables; they find the shared VfsState through the file or through pAppData and forward to the
 * real VFS. In fault mode Gate counts the operations and may answer with an error instead. In
 * crash mode writes and truncates queue up per file and reach the real file at a sync, a close or
 * the crash itself. A VFS must be registered before files are opened through it, since
 * registration finds the real one.
 */
#include "reliability/TestVfs.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace quorvel::test {

namespace {

constexpr std::int64_t kTearSize = 512;  // the unit a power loss writes or garbles

// A write or truncate held back since the file's last sync.
struct HeldChange {
    bool truncate = false;
    std::int64_t offset = 0;  // for a truncate: the new size
    std::vector<unsigned char> data;
};

}  // namespace

struct WrappedFile;

// SQLite keeps pointers into this object while the VFS is registered, and open files point back to
// it, so it lives on the heap at a fixed address.
struct VfsState {
    sqlite3_vfs vfs{};
    // Null until RegisterState sets it.
    sqlite3_vfs* real = nullptr;
    std::string name;
    bool crashes = false;  // CrashVfs rather than FaultVfs

    // FaultVfs
    bool armed = false;
    // Compared with operations after that was raised, so the first operation is number 1.
    std::int64_t failAt = 0;
    FaultVfs::Fault fault = FaultVfs::Fault::Transient;
    bool full = false;
    std::int64_t operations = 0;
    bool failed = false;
    // Means something only while failed is true.
    FileOperation firstFailure = FileOperation::Open;
    int openFiles = 0;
    std::string limitFolder;
    // Negative for no limit; 0 refuses every write that makes a file grow.
    std::int64_t spaceLimit = -1;

    // CrashVfs
    std::int64_t crashAt = 0;
    unsigned seed = 0;
    int exitCode = 0;
    std::int64_t writesAndSyncs = 0;
    std::vector<WrappedFile*> files;  // open files, whose held writes a crash decides
};

// SQLite allocates this as szOsFile raw bytes and runs no constructor, so Open fills in the
// fields. base must stay first, because SQLite's sqlite3_file pointer is cast to this type and
// back.
struct WrappedFile {
    sqlite3_file base;
    VfsState* state;
    std::vector<HeldChange>* held;  // CrashVfs only
    // The real VFS's own file object lies directly behind the wrapper, in the room that
    // RegisterState adds to szOsFile.
    sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

namespace {

// The full flag changes the answer for writes alone.
int ErrorFor(FileOperation operation, bool full)
{
    switch (operation) {
    case FileOperation::Open:
        return SQLITE_CANTOPEN;
    case FileOperation::Read:
        return SQLITE_IOERR_READ;
    case FileOperation::Write:
        return full ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    case FileOperation::Truncate:
        return SQLITE_IOERR_TRUNCATE;
    case FileOperation::Sync:
        return SQLITE_IOERR_FSYNC;
    case FileOperation::FileSize:
        return SQLITE_IOERR_FSTAT;
    case FileOperation::Delete:
        return SQLITE_IOERR_DELETE;
    case FileOperation::Access:
        return SQLITE_IOERR_ACCESS;
    case FileOperation::ShmMap:
        return SQLITE_IOERR_SHMMAP;
    }
    return SQLITE_IOERR;
}

// FaultVfs: counts the operation and gives the failure it is due, if any.
int Gate(VfsState* state, FileOperation operation)
{
    if (state->crashes) {
        return SQLITE_OK;
    }
    // Counting goes on while disarmed, so a run without failures tells how many operations there
    // are to fail.
    ++state->operations;
    // With failAt 3, Transient fails operation 3 alone, and Persistent fails 3, 4, 5 and so on.
    const bool due = state->armed && (state->operations == state->failAt ||
                                      (state->fault == FaultVfs::Fault::Persistent && state->operations > state->failAt));
    if (!due) {
        return SQLITE_OK;
    }
    // Later failures leave the recorded operation as it is until Arm clears the flag.
    if (!state->failed) {
        state->failed = true;
        state->firstFailure = operation;
    }
    return ErrorFor(operation, state->full);
}

// Adds up the regular files directly in the folder, without its subfolders. A folder that cannot
// be opened counts as 0 bytes.
std::int64_t FolderBytes(const std::string& folder)
{
    std::int64_t total = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file(error)) {
            total += static_cast<std::int64_t>(entry.file_size(error));
        }
    }
    return total;
}

// ---- CrashVfs: writes held back until the file is synced -------------------

std::int64_t HeldSize(WrappedFile* file, std::int64_t realSize)
{
    // Plays the held changes over the size in the order they were made. From 4096 bytes, a held
    // write of 4096 at offset 4096 gives 8192, and a truncate to 1024 after it gives 1024; the
    // other way round the result would be 8192.
    std::int64_t size = realSize;
    for (const HeldChange& change : *file->held) {
        size = change.truncate ? change.offset
                               : std::max(size, change.offset + static_cast<std::int64_t>(change.data.size()));
    }
    return size;
}

// Writes the oldest change first, so that where changes overlap the latest one wins. On an error
// the queue is kept whole, and the next call starts again from its beginning.
int ApplyHeld(WrappedFile* file)
{
    sqlite3_file* real = file->Real();
    for (const HeldChange& change : *file->held) {
        const int rc = change.truncate ? real->pMethods->xTruncate(real, change.offset)
                                       : real->pMethods->xWrite(real, change.data.data(),
                                                                static_cast<int>(change.data.size()), change.offset);
        if (rc != SQLITE_OK) {
            return rc;
        }
    }
    file->held->clear();
    return SQLITE_OK;
}

// The power goes: of every held write, each sector-sized piece reaches the
// disk whole, does not reach it, or reaches it garbled.
[[noreturn]] void Crash(VfsState* state)
{
    // The same seed over the same held changes draws the same fates, which lets a failing crash be
    // repeated.
    std::mt19937 random(state->seed);
    std::uniform_int_distribution<int> fate(0, 2);
    std::uniform_int_distribution<int> byte(0, 255);
    for (WrappedFile* file : state->files) {
        sqlite3_file* real = file->Real();
        for (HeldChange& change : *file->held) {
            if (change.truncate) {
                // A truncate cannot be garbled: it is lost for one of the three fates and carried
                // out for the other two.
                if (fate(random) != 0) {
                    real->pMethods->xTruncate(real, change.offset);
                }
                continue;
            }
            const std::int64_t end = change.offset + static_cast<std::int64_t>(change.data.size());
            for (std::int64_t at = change.offset; at < end;) {
                // Pieces end at multiples of kTearSize in the file, not in the write. A write of
                // 1000 bytes at offset 300 falls into pieces of 212, 512 and 276 bytes, starting
                // at 300, 512 and 1024.
                const std::int64_t pieceEnd = std::min(end, (at / kTearSize + 1) * kTearSize);
                unsigned char* piece = change.data.data() + (at - change.offset);
                const int size = static_cast<int>(pieceEnd - at);
                switch (fate(random)) {
                case 0:
                    real->pMethods->xWrite(real, piece, size, at);
                    break;
                case 1:
                    break;  // lost
                default:
                    for (int i = 0; i < size; ++i) {
                        piece[i] = static_cast<unsigned char>(byte(random));
                    }
                    real->pMethods->xWrite(real, piece, size, at);
                    break;
                }
                at = pieceEnd;
            }
        }
    }
    // Unlike exit, this runs no destructors or exit handlers, so nothing gets to close the
    // database and write out what was just lost.
    _exit(state->exitCode);
}

// Callers count before they queue or apply anything. If the third step is due and the steps are
// write, write, sync, the two writes meet their fates and the sync never happens; if it is a
// write, that write is lost whole. Truncates are not counted, and a crashAt of 0 never matches.
void CountWriteOrSync(VfsState* state)
{
    ++state->writesAndSyncs;
    if (state->crashAt > 0 && state->writesAndSyncs == state->crashAt) {
        Crash(state);
    }
}

// ---- io methods ---------------------------------------------------------------

WrappedFile* Wrapped(sqlite3_file* file)
{
    return reinterpret_cast<WrappedFile*>(file);
}

int Close(sqlite3_file* file)
{
    WrappedFile* wrapped = Wrapped(file);
    VfsState* state = wrapped->state;
    if (wrapped->held != nullptr) {
        // What a closed file still holds stays in the system's cache: from
        // here on it counts as written.
        ApplyHeld(wrapped);
        // Taken off the list before its queue is deleted, as Crash walks the queues of all listed
        // files.
        state->files.erase(std::remove(state->files.begin(), state->files.end(), wrapped), state->files.end());
        delete wrapped->held;
        wrapped->held = nullptr;
    }
    // Matches the increment in Open; SQLite closes only files whose pMethods were set, and Open
    // sets them after the real open succeeded.
    --state->openFiles;
    sqlite3_file* real = wrapped->Real();
    return real->pMethods->xClose(real);
}

// Must show SQLite its own unsynced writes: reads the real file, then lays the held changes over
// the buffer.
int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
{
    WrappedFile* wrapped = Wrapped(file);
    if (const int rc = Gate(wrapped->state, FileOperation::Read); rc != SQLITE_OK) {
        return rc;
    }
    sqlite3_file* real = wrapped->Real();
    if (wrapped->held == nullptr || wrapped->held->empty()) {
        return real->pMethods->xRead(real, buffer, amount, offset);
    }
    sqlite3_int64 realSize = 0;
    real->pMethods->xFileSize(real, &realSize);
    auto* out = static_cast<unsigned char*>(buffer);
    // Bytes past the real end that no held write covers have to read as zeros, which SQLite
    // expects of a short read.
    std::memset(out, 0, static_cast<size_t>(amount));
    const int rc = real->pMethods->xRead(real, out, amount, offset);
    // A short read is no error yet, since held writes may supply the rest.
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
        return rc;
    }
    const std::int64_t end = offset + amount;
    for (const HeldChange& change : *wrapped->held) {
        if (change.truncate) {
            // Wipes what lies past the new size; a write held after the truncate is laid over the
            // zeros in a later round.
            if (change.offset < end) {
                const std::int64_t from = std::max<std::int64_t>(change.offset, offset);
                std::memset(out + (from - offset), 0, static_cast<size_t>(end - from));
            }
            continue;
        }
        // Copies the overlap of the write and the read. For a read of 100 bytes at 4000 and a held
        // write of 50 at 4050, from is 4050 and to is 4100, so 50 bytes land at out + 50. Without
        // an overlap from is not below to.
        const std::int64_t from = std::max<std::int64_t>(change.offset, offset);
        const std::int64_t to = std::min<std::int64_t>(change.offset + static_cast<std::int64_t>(change.data.size()), end);
        if (from < to) {
            std::memcpy(out + (from - offset), change.data.data() + (from - change.offset), static_cast<size_t>(to - from));
        }
    }
    // Whether the read is short depends on the size with the held changes, not on the real file's.
    return HeldSize(wrapped, realSize) < end ? SQLITE_IOERR_SHORT_READ : SQLITE_OK;
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset)
{
    WrappedFile* wrapped = Wrapped(file);
    VfsState* state = wrapped->state;
    if (const int rc = Gate(state, FileOperation::Write); rc != SQLITE_OK) {
        return rc;
    }
    sqlite3_file* real = wrapped->Real();
    if (!state->crashes && state->spaceLimit >= 0) {
        sqlite3_int64 size = 0;
        real->pMethods->xFileSize(real, &size);
        // Only bytes past the file's present end count as growth, so overwriting passes even in a
        // full folder. Writing 4096 bytes at the end of a file, with 10000 in the folder and a
        // limit of 12000, would make 14096 and is refused. Such a refusal does not set failed.
        const std::int64_t growth = std::max<std::int64_t>(0, offset + amount - size);
        if (growth > 0 && FolderBytes(state->limitFolder) + growth > state->spaceLimit) {
            return SQLITE_FULL;
        }
    }
    if (wrapped->held == nullptr) {
        return real->pMethods->xWrite(real, data, amount, offset);
    }
    CountWriteOrSync(state);
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The bytes are copied, since SQLite's buffer is its own again once the call returns.
    wrapped->held->push_back(HeldChange{false, offset, std::vector<unsigned char>(bytes, bytes + amount)});
    return SQLITE_OK;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size)
{
    WrappedFile* wrapped = Wrapped(file);
    if (const int rc = Gate(wrapped->state, FileOperation::Truncate); rc != SQLITE_OK) {
        return rc;
    }
    if (wrapped->held != nullptr) {
        // Queued among the writes, because its place between them decides which bytes survive.
        wrapped->held->push_back(HeldChange{true, size, {}});
        return SQLITE_OK;
    }
    sqlite3_file* real = wrapped->Real();
    return real->pMethods->xTruncate(real, size);
}

int Sync(sqlite3_file* file, int flags)
{
    WrappedFile* wrapped = Wrapped(file);
    if (const int rc = Gate(wrapped->state, FileOperation::Sync); rc != SQLITE_OK) {
        return rc;
    }
    if (wrapped->held != nullptr) {
        // Counted before the queue is applied, so a crash here still has every held write of the
        // file to decide about.
        CountWriteOrSync(wrapped->state);
        if (const int rc = ApplyHeld(wrapped); rc != SQLITE_OK) {
            return rc;
        }
    }
    sqlite3_file* real = wrapped->Real();
    return real->pMethods->xSync(real, flags);
}

// SQLite has to see the size its own held writes and truncates have led to, so they are added to
// the real one.
int FileSize(sqlite3_file* file, sqlite3_int64* size)
{
    WrappedFile* wrapped = Wrapped(file);
    if (const int rc = Gate(wrapped->state, FileOperation::FileSize); rc != SQLITE_OK) {
        return rc;
    }
    sqlite3_file* real = wrapped->Real();
    const int rc = real->pMethods->xFileSize(real, size);
    if (rc == SQLITE_OK && wrapped->held != nullptr) {
        *size = HeldSize(wrapped, *size);
    }
    return rc;
}

// Locks go straight to the real file, neither counted nor failed, and so work between processes as
// usual.
int Lock(sqlite3_file* file, int level)
{
    sqlite3_file* real = Wrapped(file)->Real();
    return real->pMethods->xLock(real, level);
}

int Unlock(sqlite3_file* file, int level)
{
    sqlite3_file* real = Wrapped(file)->Real();
    return real->pMethods->xUnlock(real, level);
}

int CheckReservedLock(sqlite3_file* file, int* reserved)
{
    sqlite3_file* real = Wrapped(file)->Real();
    return real->pMethods->xCheckReservedLock(real, reserved);
}

int FileControl(sqlite3_file* file, int operation, void* argument)
{
    sqlite3_file* real = Wrapped(file)->Real();
    return real->pMethods->xFileControl(real, operation, argument);
}

int SectorSize(sqlite3_file* file)
{
    sqlite3_file* real = Wrapped(file)->Real();
    return real->pMethods->xSectorSize(real);
}

int DeviceCharacteristics(sqlite3_file* file)
{
    sqlite3_file* real = Wrapped(file)->Real();
    return real->pMethods->xDeviceCharacteristics(real);
}

// The one shared-memory call that passes Gate; locking, barrier and unmapping are forwarded
// uncounted.
int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** memory)
{
    WrappedFile* wrapped = Wrapped(file);
    if (const int rc = Gate(wrapped->state, FileOperation::ShmMap); rc != SQLITE_OK) {
        return rc;
    }
    sqlite3_file* real = wrapped->Real();
    return real->pMethods->xShmMap(real, region, size, extend, memory);
}

int ShmLock(sqlite3_file* file, int offset, int count, int flags)
{
    sqlite3_file* real = Wrapped(file)->Real();
    return real->pMethods->xShmLock(real, offset, count, flags);
}

void ShmBarrier(sqlite3_file* file)
{
    sqlite3_file* real = Wrapped(file)->Real();
    real->pMethods->xShmBarrier(real);
}

int ShmUnmap(sqlite3_file* file, int deleteFlag)
{
    sqlite3_file* real = Wrapped(file)->Real();
    return real->pMethods->xShmUnmap(real, deleteFlag);
}

// Version 2: shared memory for WAL mode, but no memory-mapped reads, which
// would pass the held writes by.
const sqlite3_io_methods kMethods = {
    2,          Close,     Read,       Write,      Truncate,   Sync,
    FileSize,   Lock,      Unlock,     CheckReservedLock,      FileControl,
    SectorSize, DeviceCharacteristics, ShmMap,     ShmLock,    ShmBarrier,
    ShmUnmap,   nullptr,   nullptr,
};

// ---- vfs methods ----------------------------------------------------------------

VfsState* StateOf(sqlite3_vfs* vfs)
{
    // RegisterState stored the pointer there.
    return static_cast<VfsState*>(vfs->pAppData);
}

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    VfsState* state = StateOf(vfs);
    WrappedFile* wrapped = Wrapped(file);
    // Cleared before anything can fail: SQLite takes null methods to mean that there is no file to
    // close.
    wrapped->base.pMethods = nullptr;
    wrapped->state = state;
    wrapped->held = nullptr;
    if (const int rc = Gate(state, FileOperation::Open); rc != SQLITE_OK) {
        return rc;
    }
    const int rc = state->real->xOpen(state->real, name, wrapped->Real(), flags, outFlags);
    if (rc != SQLITE_OK) {
        return rc;
    }
    wrapped->base.pMethods = &kMethods;
    ++state->openFiles;
    if (state->crashes) {
        // A non-null held is what the io methods test to tell that changes are to be queued.
        wrapped->held = new std::vector<HeldChange>();
        state->files.push_back(wrapped);
    }
    return SQLITE_OK;
}

// Takes effect at once in crash mode too; only writes and truncates are held back.
int Delete(sqlite3_vfs* vfs, const char* name, int syncDirectory)
{
    VfsState* state = StateOf(vfs);
    if (const int rc = Gate(state, FileOperation::Delete); rc != SQLITE_OK) {
        return rc;
    }
    return state->real->xDelete(state->real, name, syncDirectory);
}

int Access(sqlite3_vfs* vfs, const char* name, int flags, int* result)
{
    VfsState* state = StateOf(vfs);
    if (const int rc = Gate(state, FileOperation::Access); rc != SQLITE_OK) {
        return rc;
    }
    return state->real->xAccess(state->real, name, flags, result);
}

int FullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out)
{
    sqlite3_vfs* real = StateOf(vfs)->real;
    return real->xFullPathname(real, name, size, out);
}

void* DlOpen(sqlite3_vfs* vfs, const char* name)
{
    sqlite3_vfs* real = StateOf(vfs)->real;
    return real->xDlOpen(real, name);
}

void DlError(sqlite3_vfs* vfs, int size, char* message)
{
    sqlite3_vfs* real = StateOf(vfs)->real;
    real->xDlError(real, size, message);
}

void (*DlSym(sqlite3_vfs* vfs, void* library, const char* symbol))(void)
{
    sqlite3_vfs* real = StateOf(vfs)->real;
    return real->xDlSym(real, library, symbol);
}

void DlClose(sqlite3_vfs* vfs, void* library)
{
    sqlite3_vfs* real = StateOf(vfs)->real;
    real->xDlClose(real, library);
}

int Randomness(sqlite3_vfs* vfs, int size, char* out)
{
    sqlite3_vfs* real = StateOf(vfs)->real;
    return real->xRandomness(real, size, out);
}

// Really sleeps, so waits for a busy database take their normal time.
int SleepFor(sqlite3_vfs* vfs, int microseconds)
{
    sqlite3_vfs* real = StateOf(vfs)->real;
    return real->xSleep(real, microseconds);
}

int CurrentTime(sqlite3_vfs* vfs, double* now)
{
    sqlite3_vfs* real = StateOf(vfs)->real;
    return real->xCurrentTime(real, now);
}

int GetLastError(sqlite3_vfs* vfs, int size, char* out)
{
    sqlite3_vfs* real = StateOf(vfs)->real;
    // The member may be null in the real VFS; 0 then stands for no error code.
    return real->xGetLastError != nullptr ? real->xGetLastError(real, size, out) : 0;
}

int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* now)
{
    sqlite3_vfs* real = StateOf(vfs)->real;
    return real->xCurrentTimeInt64(real, now);
}

VfsState* NewState(const char* name, bool crashes)
{
    auto* state = new VfsState();
    state->name = name;
    state->crashes = crashes;
    return state;
}

void RegisterState(VfsState* state)
{
    // The platform's default, found before this VFS takes its place.
    sqlite3_vfs* current = sqlite3_vfs_find(nullptr);
    // If this VFS is already the default, the real one found earlier is kept; otherwise the
    // wrapper would forward to itself without end.
    state->real = current != &state->vfs ? current : state->real;
    sqlite3_vfs& vfs = state->vfs;
    // Version 2 brings xCurrentTimeInt64 and leaves out the system-call members of version 3.
    vfs.iVersion = 2;
    // Room for the wrapper and, behind it, the real VFS's file object that Real() points to.
    vfs.szOsFile = static_cast<int>(sizeof(WrappedFile)) + state->real->szOsFile;
    vfs.mxPathname = state->real->mxPathname;
    // Points into the state's own string, so the name must not change while the VFS is registered.
    vfs.zName = state->name.c_str();
    vfs.pAppData = state;
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = SleepFor;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    sqlite3_vfs_register(&vfs, 1);
}

}  // namespace

// ---- Registration ---------------------------------------------------------------

WrappingVfs::WrappingVfs(const char* name, bool crashes) : state_(NewState(name, crashes)) {}

// Unregisters first, because SQLite's list holds a pointer into the state. Files opened through
// this VFS must be closed by then, as they use the state as well.
WrappingVfs::~WrappingVfs()
{
    Unregister();
    delete state_;
}

void WrappingVfs::Register()
{
    RegisterState(state_);
}

// Files already open keep working through their method table; new ones go to the VFS that becomes
// the default.
void WrappingVfs::Unregister()
{
    sqlite3_vfs_unregister(&state_->vfs);
}

// ---- FaultVfs -----------------------------------------------------------------

FaultVfs::FaultVfs() : WrappingVfs("quorvel-fault", false) {}

// Starts a new count and forgets the last failure, but leaves the space limit and the number of
// open files alone.
void FaultVfs::Arm(std::int64_t k, Fault fault, bool full)
{
    state_->armed = true;
    state_->failAt = k;
    state_->fault = fault;
    state_->full = full;
    state_->operations = 0;
    state_->failed = false;
}

// The count and the recorded failure stay readable.
void FaultVfs::Disarm()
{
    state_->armed = false;
}

// Works apart from Arm and Disarm: the limit holds until it is set again.
void FaultVfs::LimitSpace(const std::string& folder, std::int64_t limit)
{
    state_->limitFolder = folder;
    state_->spaceLimit = limit;
}

std::int64_t FaultVfs::Operations() const
{
    return state_->operations;
}

bool FaultVfs::Failed() const
{
    return state_->failed;
}

FileOperation FaultVfs::FirstFailure() const
{
    return state_->firstFailure;
}

// Not reset by Arm, so a value above 0 after a call shows files it left open, whether or not a
// failure was given.
int FaultVfs::OpenFiles() const
{
    return state_->openFiles;
}

// ---- CrashVfs -----------------------------------------------------------------

CrashVfs::CrashVfs() : WrappingVfs("quorvel-crash", true) {}

// Restarts the count but leaves the queues alone, so writes held from before also take part in the
// crash.
void CrashVfs::CrashAt(std::int64_t k, unsigned seed, int exitCode)
{
    state_->crashAt = k;
    state_->seed = seed;
    state_->exitCode = exitCode;
    state_->writesAndSyncs = 0;
}

// After CrashAt with k = 0, a complete run gives here the highest k at which the same run can be
// made to crash.
std::int64_t CrashVfs::WritesAndSyncs() const
{
    return state_->writesAndSyncs;
}

}  // namespace quorvel::test
