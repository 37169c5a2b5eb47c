#pragma once
// Counts the heap allocations made on the calling thread while it is counting, by
// C++ and C code alike: the soak replaces the C allocation functions for the whole
// process, plug-ins included.
#include <cstdint>

namespace tb::soak {

void countAllocations(bool on);
uint64_t allocationsCounted();

}  // namespace tb::soak
