#pragma once
// Runs a piece of a test in a child process that may take only so much memory and
// time, so that code which runs away fails the test instead of the machine.
#include <chrono>
#include <cstdint>
#include <functional>

namespace tb::test {

struct Bounds {
    uint64_t memory;  // bytes, above what the test process holds itself
    std::chrono::milliseconds time;
};

struct BoundedRun {
    enum class End { exited, crashed, tooLarge, tooSlow };
    End end = End::exited;
    int status = 0;           // the exit status, when it exited
    uint64_t peakMemory = 0;  // bytes resident at most, above the test process's own
};

// `body` runs in a forked child and its result (0 to 255) is the child's exit status.
// Its resident memory is watched, and its address space limited to twice the bound
// besides (not under AddressSanitizer, whose shadow takes terabytes of it). Main
// thread of a test.
BoundedRun runBounded(const std::function<int()>& body, const Bounds& bounds);

}  // namespace tb::test
