#pragma once
// Counts heap calls (allocations and releases, from C and C++ alike) while a counter
// is alive. Linking this into a test binary replaces the C allocator's entry points;
// under AddressSanitizer or ThreadSanitizer, whose allocator must stay, the
// sanitizer's allocation hooks count instead. Each thread is counted apart, so that a
// span can measure only the threads that render audio. One counter at a time.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tb::test {

class AllocationCounter {
public:
    // The threads a counter measures: every thread, one thread, or the threads
    // carrying a name (at the time of their heap calls).
    struct Threads {
        pid_t thread = 0;          // 0: any
        const char* name = nullptr;  // null: any
    };
    static Threads everyThread() { return {}; }
    static Threads thisThread();
    static Threads named(const char* name) { return {0, name}; }
    // How many of the process's live threads carry the name: a span measuring named
    // threads proves nothing unless they exist.
    static int threadsNamed(const char* name);

    AllocationCounter();  // every thread, from zero
    explicit AllocationCounter(Threads threads);
    ~AllocationCounter();  // stops counting

    // Heap calls made so far on the measured threads, and on any thread beyond the
    // first 1024 to make heap calls, which are not told apart.
    uint64_t count() const;
    // Every thread that made heap calls, measured or not: its id, name, number of
    // calls and the call stack of its first one. For failure messages: it ends the
    // span, so that building the message is not counted.
    std::string report() const;

private:
    Threads threads_;
};

}  // namespace tb::test
