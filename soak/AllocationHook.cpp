/*
 * Replaces the C library's allocation functions with versions that count calls while the calling
 * thread has counting switched on. Each one notes the call, then passes it to glibc's own __libc_
 * function, which does the work.
 */
#include "soak/AllocationHook.h"

#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {
thread_local bool counting = false;
// Per thread and not reset by countAllocations, so a measurement is the difference between two
// readings on the same thread.
thread_local uint64_t counted = 0;

inline void note() {
    if (counting) ++counted;
}
}  // namespace

namespace tb::soak {
void countAllocations(bool on) { counting = on; }
uint64_t allocationsCounted() { return counted; }
}  // namespace tb::soak

// operator new and the rest of the C library allocate through these.
extern "C" {
void* malloc(size_t size) {
    // Noted before the attempt, so a failed allocation counts too.
    note();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    note();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    note();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    note();
    void* p = __libc_memalign(alignment, size);
    // posix_memalign returns its error code, and `*out` stays untouched on failure.
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
