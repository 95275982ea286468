// Allocators that fail on request, for the allocation-failure tests: SQLite's
// (installed with SQLITE_CONFIG_MALLOC while SQLite is shut down) and the
// program's own operator new.  Each counts the allocations it is asked for
// and the blocks still live, and can make the k-th allocation fail.
#pragma once

#include <cstdint>

namespace quorvel::test {

struct AllocationCounters;

class FailingAllocator {
public:
    explicit FailingAllocator(AllocationCounters& counters) : counters_(counters) {}

    // Makes the k-th allocation from now fail (k >= 1); 0 fails none.
    void Arm(std::int64_t k);
    // Makes the k-th allocation from now and every one after it fail.
    void ArmFromThen(std::int64_t k);
    // Runs ACTION at the k-th allocation from now, which then goes through.
    void ActAt(std::int64_t k, void (*action)());
    void Disarm() { Arm(0); }
    // Allocations asked for since the last Arm.
    std::int64_t Attempts() const;
    // Blocks allocated and not yet freed.
    std::int64_t Live() const;

private:
    AllocationCounters& counters_;
};

// SQLite's allocator.  Install shuts SQLite down and puts the counting
// allocator in place (once per process); it stays, counting, afterwards.
FailingAllocator& SqliteAllocator();
bool InstallSqliteAllocator();

// operator new and operator new[] of the whole test program.
FailingAllocator& NewAllocator();

}  // namespace quorvel::test
