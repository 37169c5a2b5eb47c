// The counter the real-time tests rely on: it must see every way C and C++ code
// reaches the heap, and tell threads apart.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/AllocationCounter.h"

namespace tb::test {
namespace {

// Keeps the compiler from pairing away an allocation and its release.
void* volatile sink;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer calls no hook for aligned allocations; their release is still seen.
constexpr uint64_t alignedCalls = 1;
#else
constexpr uint64_t alignedCalls = 2;
#endif

struct HeapCall {
    const char* what;
    std::function<void()> call;
    uint64_t seen = 2;  // an allocation and its release
};
const HeapCall heapCalls[] = {
    {"malloc and free", [] { sink = std::malloc(24); std::free(sink); }},
    {"calloc", [] { sink = std::calloc(3, 8); std::free(sink); }},
    {"realloc", [] { sink = std::realloc(nullptr, 40); std::free(sink); }},
    {"posix_memalign", [] { void* p = nullptr; posix_memalign(&p, 64, 100); sink = p; std::free(sink); },
     alignedCalls},
    {"aligned_alloc", [] { sink = std::aligned_alloc(64, 128); std::free(sink); }, alignedCalls},
    {"strdup inside glibc", [] { sink = strdup("tonebench"); std::free(sink); }},
    {"operator new", [] { auto p = std::make_unique<int[]>(8); sink = p.get(); }},
    {"a std::string", [] { std::string s(100, 'x'); sink = s.data(); }},
};

TEST(AllocationCounter, SeesEveryHeapCallOnTheThreadsItMeasures) {
    for (const auto& [what, call, seen] : heapCalls) {
        SCOPED_TRACE(what);
        AllocationCounter mine(AllocationCounter::thisThread());
        call();
        EXPECT_GE(mine.count(), seen);
    }
    AllocationCounter quiet(AllocationCounter::thisThread());
    sink = nullptr;
    std::free(sink);
    EXPECT_EQ(quiet.count(), 0u) << quiet.report();
}

TEST(AllocationCounter, CountsOnlyTheThreadsItIsGiven) {
    std::thread worker;
    auto onWorker = [&](const char* name) {
        worker = std::thread([name] {
            if (name) pthread_setname_np(pthread_self(), name);
            if (name) {
                EXPECT_EQ(AllocationCounter::threadsNamed(name), 1);
            }
            sink = std::malloc(16);
            std::free(sink);
        });
        worker.join();
    };
    uint64_t own = 0;
    {
        AllocationCounter mine(AllocationCounter::thisThread());
        onWorker(nullptr);
        own = mine.count();  // starting a thread allocates here, not there
    }
    {
        AllocationCounter every;
        onWorker(nullptr);
        EXPECT_GE(every.count(), own + 2);
    }
    {
        AllocationCounter audio(AllocationCounter::named("counted-thread"));
        onWorker("another-thread");
        EXPECT_EQ(audio.count(), 0u);
        onWorker("counted-thread");
        EXPECT_GE(audio.count(), 2u);
        const std::string report = audio.report();
        EXPECT_NE(report.find("\"counted-thread\": "), std::string::npos) << report;
        EXPECT_NE(report.find("\"another-thread\""), std::string::npos) << report;
    }
}

// Last in this file: the records it fills stay taken for the rest of the process.
TEST(AllocationCounter, CallsOfThreadsPastTheRecordLimitFailEveryCount) {
    AllocationCounter audio(AllocationCounter::named("counted-thread"));
    for (int i = 0; i < 1100; ++i) {
        std::thread([] {
            sink = std::malloc(16);
            std::free(sink);
        }).join();
    }
    EXPECT_GT(audio.count(), 0u) << "threads it could not record went uncounted";
    EXPECT_NE(audio.report().find("past the record limit"), std::string::npos);
}

}  // namespace
}  // namespace tb::test
