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

}  // namespace tb::test
