#pragma once
// Counts heap allocations made by any thread while counting is switched on, through
// replacements of the global allocation functions linked into the test binary.
#include <cstdint>

namespace tb::test {

class AllocationCounter {
public:
    AllocationCounter();   // starts counting from zero
    ~AllocationCounter();  // stops counting
    uint64_t count() const;
};

// Heap allocations the calling thread has made since it started, counted always; the
// difference over a stretch of code shows what that thread alone allocated.
uint64_t threadAllocations();

}  // namespace tb::test
