#include "support/AllocationCounter.h"

#include <errno.h>
#include <execinfo.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// What one thread did while counting was on. Only its own thread writes `name` and
// `stack`; readers look at them once `calls` is set.
struct ThreadRecord {
    std::atomic<pid_t> thread{0};
    std::atomic<uint64_t> calls{0};
    char name[16] = {};
    void* stack[32] = {};
    std::atomic<int> frames{0};
};

constexpr int maxThreads = 1024;
ThreadRecord records[maxThreads];
std::atomic<int> recordsUsed{0};
std::atomic<uint64_t> unrecorded{0};  // calls of threads beyond maxThreads
std::atomic<bool> counting{false};

// Plain thread-locals of the executable: reading them never allocates.
thread_local ThreadRecord* mine = nullptr;
thread_local bool inside = false;  // the counter's own work, which is not counted

void noteHeapCall() {
    if (!counting.load(std::memory_order_relaxed) || inside) return;
    inside = true;
    if (!mine) {
        const int i = recordsUsed.fetch_add(1);
        if (i < maxThreads) {
            mine = &records[i];
            mine->thread = gettid();
        }
    }
    if (mine) {
        prctl(PR_GET_NAME, mine->name);
        if (mine->calls.load() == 0) mine->frames = backtrace(mine->stack, 32);
        mine->calls.fetch_add(1);
    } else {
        unrecorded.fetch_add(1);
    }
    inside = false;
}

}  // namespace

namespace tb::test {

AllocationCounter::Threads AllocationCounter::thisThread() { return {gettid(), nullptr}; }

int AllocationCounter::threadsNamed(const char* name) {
    int found = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++found;
    }
    return found;
}

AllocationCounter::AllocationCounter() : AllocationCounter(everyThread()) {}

AllocationCounter::AllocationCounter(Threads threads) : threads_(threads) {
    // The first backtrace loads the unwinder, which allocates: do it outside a span.
    void* warm[4];
    backtrace(warm, 4);
    const int used = std::min(recordsUsed.load(), maxThreads);
    for (int i = 0; i < used; ++i) {
        records[i].calls = 0;
        records[i].frames = 0;
    }
    unrecorded = 0;
    counting = true;
}

AllocationCounter::~AllocationCounter() { counting = false; }

uint64_t AllocationCounter::count() const {
    // Calls of threads past the record limit cannot be told apart: they count for
    // every counter, so that no span passes on calls it could not attribute.
    uint64_t total = unrecorded.load();
    const int used = std::min(recordsUsed.load(), maxThreads);
    for (int i = 0; i < used; ++i) {
        const ThreadRecord& r = records[i];
        const uint64_t calls = r.calls.load();
        if (!calls) continue;
        if (threads_.thread && r.thread != threads_.thread) continue;
        if (threads_.name && std::strncmp(r.name, threads_.name, sizeof r.name - 1) != 0) continue;
        total += calls;
    }
    return total;
}

std::string AllocationCounter::report() const {
    counting = false;
    const bool was = inside;
    inside = true;
    std::string text;
    const int used = std::min(recordsUsed.load(), maxThreads);
    for (int i = 0; i < used; ++i) {
        const ThreadRecord& r = records[i];
        const uint64_t calls = r.calls.load();
        if (!calls) continue;
        text += "thread " + std::to_string(r.thread.load()) + " \"" + r.name + "\": " +
                std::to_string(calls) + " heap calls, the first from\n";
        const int frames = r.frames.load();
        char** symbols = backtrace_symbols(r.stack, frames);
        // Frame 0 and 1 are the counter and the allocator entry point.
        for (int f = 2; symbols && f < frames; ++f) text += std::string("    ") + symbols[f] + "\n";
        std::free(symbols);
    }
    if (unrecorded.load())
        text += std::to_string(unrecorded.load()) + " heap calls on threads past the record limit, counted for every span\n";
    inside = was;
    return text;
}

}  // namespace tb::test

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' hook interface (its header does not ship with GCC).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*allocated)(const volatile void*, size_t), void (*released)(const volatile void*));

namespace {
void onAllocation(const volatile void*, size_t) { noteHeapCall(); }
void onRelease(const volatile void* p) {
    if (p) noteHeapCall();
}
[[maybe_unused]] const int hooked = __sanitizer_install_malloc_and_free_hooks(&onAllocation, &onRelease);
}  // namespace

#else
// The C allocator's entry points, forwarding to glibc's own allocator. Everything in
// the process allocates through them: C++'s operator new, glibc itself, libjack,
// alsa-lib, lilv and every plug-in.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);

void* malloc(size_t size) {
    noteHeapCall();
    return __libc_malloc(size);
}
void free(void* p) {
    if (p) noteHeapCall();
    __libc_free(p);
}
void* calloc(size_t count, size_t size) {
    noteHeapCall();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    noteHeapCall();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    noteHeapCall();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    noteHeapCall();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    noteHeapCall();
    if (alignment < sizeof(void*) || (alignment & (alignment - 1))) return EINVAL;
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(size_t size) {
    noteHeapCall();
    return __libc_valloc(size);
}
void* pvalloc(size_t size) {
    noteHeapCall();
    return __libc_pvalloc(size);
}
}
#endif
