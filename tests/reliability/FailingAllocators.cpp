/*
 * Makes memory run out at a chosen allocation, separately for SQLite and for operator new. Both
 * routes ask NextFails of their own set of counters first, then pass the request on to SQLite's
 * default allocator or to malloc, and keep a count of live blocks. A FailingAllocator arms and
 * reads one of the two sets. SQLite's route works only after InstallSqliteAllocator has succeeded;
 * the operators at the end hold for the whole program from its start.
 */
#include "reliability/FailingAllocators.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace quorvel::test {

struct AllocationCounters {
    // 0 or less means that nothing is armed; attempts are counted all the same.
    std::atomic<std::int64_t> failAt{0};
    std::atomic<std::int64_t> attempts{0};
    std::atomic<std::int64_t> live{0};
    std::atomic<bool> failFromThen{false};
    std::atomic<void (*)()> actionAt{nullptr};

    // True when this allocation is to fail.  With an action armed, the
    // allocation at the target runs it instead and goes through.
    bool NextFails()
    {
        // The atomic increment gives each allocation its own number, even across threads. With a
        // target of 3, attempts 1 and 2 pass and 3 fails; 4 passes again unless failFromThen is
        // set.
        const std::int64_t attempt = ++attempts;
        const std::int64_t target = failAt.load();
        if (target <= 0 || attempt < target) {
            return false;
        }
        if (void (*action)() = actionAt.load()) {
            // Allocations made by the action itself get higher numbers, so it does not start
            // again.
            if (attempt == target) {
                action();
            }
            return false;
        }
        return attempt == target || failFromThen.load();
    }
};

namespace {

AllocationCounters sqliteCounters;
// Both sets are initialised at compile time, so operator new can count allocations of static
// objects built before main.
AllocationCounters newCounters;

// ---- SQLite's allocator: the default one, counted ---------------------------

sqlite3_mem_methods defaultMethods;

void* CountedMalloc(int size)
{
    if (sqliteCounters.NextFails()) {
        return nullptr;
    }
    void* block = defaultMethods.xMalloc(size);
    if (block != nullptr) {
        ++sqliteCounters.live;
    }
    return block;
}

void CountedFree(void* block)
{
    if (block != nullptr) {
        --sqliteCounters.live;
        defaultMethods.xFree(block);
    }
}

// Growing or moving a block leaves the live count alone; only a null block makes this a new
// allocation.
void* CountedRealloc(void* block, int size)
{
    if (sqliteCounters.NextFails()) {
        return nullptr;  // the old block stays as it was
    }
    void* moved = defaultMethods.xRealloc(block, size);
    if (block == nullptr && moved != nullptr) {
        ++sqliteCounters.live;
    }
    return moved;
}

int Size(void* block)
{
    return defaultMethods.xSize(block);
}

int Roundup(int size)
{
    return defaultMethods.xRoundup(size);
}

int Init(void*)
{
    // The counted table carries no data pointer of its own, so the default allocator is given the
    // one it came with.
    return defaultMethods.xInit(defaultMethods.pAppData);
}

void Shutdown(void*)
{
    defaultMethods.xShutdown(defaultMethods.pAppData);
}

}  // namespace

// The target is cleared first and set last, so another thread does not meet a half-changed
// setting. Live blocks are not reset.
void FailingAllocator::Arm(std::int64_t k)
{
    counters_.failAt = 0;
    counters_.attempts = 0;
    counters_.failFromThen = false;
    counters_.actionAt = nullptr;
    counters_.failAt = k;
}

void FailingAllocator::ArmFromThen(std::int64_t k)
{
    Arm(0);
    counters_.failFromThen = true;
    counters_.failAt = k;
}

void FailingAllocator::ActAt(std::int64_t k, void (*action)())
{
    Arm(0);
    counters_.actionAt = action;
    counters_.failAt = k;
}

std::int64_t FailingAllocator::Attempts() const
{
    return counters_.attempts.load();
}

// Counts since the program started, so a leak shows as a difference between two readings.
std::int64_t FailingAllocator::Live() const
{
    return counters_.live.load();
}

FailingAllocator& SqliteAllocator()
{
    static FailingAllocator allocator(sqliteCounters);
    return allocator;
}

FailingAllocator& NewAllocator()
{
    static FailingAllocator allocator(newCounters);
    return allocator;
}

bool InstallSqliteAllocator()
{
    static bool installed = false;
    // Fetching the methods again would put the counted functions into defaultMethods, and they
    // would call themselves without end.
    if (installed) {
        return true;
    }
    // sqlite3_config refuses changes while SQLite is initialised, so connections must be closed
    // before this.
    sqlite3_shutdown();
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &defaultMethods) != SQLITE_OK) {
        return false;
    }
    static sqlite3_mem_methods counted{CountedMalloc, CountedFree, CountedRealloc, Size, Roundup, Init, Shutdown,
                                       nullptr};
    installed = sqlite3_config(SQLITE_CONFIG_MALLOC, &counted) == SQLITE_OK;
    return installed;
}

}  // namespace quorvel::test

// ---- operator new of the whole program -------------------------------------

namespace {

void* CountedNew(std::size_t size)
{
    if (quorvel::test::newCounters.NextFails()) {
        throw std::bad_alloc();
    }
    // malloc(0) may return null, but new has to return a block.
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    ++quorvel::test::newCounters.live;
    return block;
}

void CountedDelete(void* block) noexcept
{
    if (block != nullptr) {
        --quorvel::test::newCounters.live;
        std::free(block);
    }
}

}  // namespace

void* operator new(std::size_t size)
{
    return CountedNew(size);
}

void* operator new[](std::size_t size)
{
    return CountedNew(size);
}

void operator delete(void* block) noexcept
{
    CountedDelete(block);
}

void operator delete[](void* block) noexcept
{
    CountedDelete(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    CountedDelete(block);
}

void operator delete[](void* block, std::size_t) noexcept
{
    CountedDelete(block);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return CountedNew(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return CountedNew(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The language calls this form when a constructor throws after a nothrow new.
void operator delete(void* block, const std::nothrow_t&) noexcept
{
    CountedDelete(block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    CountedDelete(block);
}
