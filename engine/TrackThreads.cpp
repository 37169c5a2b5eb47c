#include "engine/TrackThreads.h"

#include <bit>
#include <chrono>
#include <pthread.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tb::engine {

namespace {

// Offline a block's turn comes within microseconds, so a waiter first spins; then it
// yields the processor for a while, which keeps it awake and quick to answer but lets
// any other thread of the machine run; only a render that has stopped or stalled for
// milliseconds puts it to sleep. (Waking a sleeping thread can take a millisecond on
// a virtual machine: sleeping between blocks would cost more than the blocks.) Live,
// blocks come a device period apart: waiting awake for the next would hold a
// processor for nothing. Only the render thread, waiting for the others' tracks,
// stays awake, for as long as tracks take that are worth rendering side by side:
// waking it would cost the block more than its processor spends waiting.
constexpr uint32_t patientSpins = 2000;
constexpr auto briefSpin = std::chrono::microseconds(300);
constexpr auto yieldFor = std::chrono::milliseconds(5);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

void Signal::raise() {
    count_.fetch_add(1);
    if (sleepers_.load() != 0) count_.notify_all();
}

uint32_t Signal::waitPast(uint32_t seen, Patience patience) {
    auto changed = [&] { return count_.load(std::memory_order_acquire) != seen; };
    for (uint32_t spin = 0; patience == Patience::patient && spin < patientSpins; ++spin) {
        if (changed()) return count_.load(std::memory_order_acquire);
        relax();
    }
    if (patience == Patience::brief) {
        const auto awake = std::chrono::steady_clock::now() + briefSpin;
        while (!changed() && std::chrono::steady_clock::now() < awake)
            for (int spin = 0; spin < 16 && !changed(); ++spin) relax();
    }
    const auto until = std::chrono::steady_clock::now() + yieldFor;
    while (!changed()) {
        if (patience == Patience::patient && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
            continue;
        }
        // Counted before the last look, so a raise after it sees the sleeper.
        sleepers_.fetch_add(1);
        count_.wait(seen);
        sleepers_.fetch_sub(1);
    }
    return count_.load(std::memory_order_acquire);
}

TrackThreads::TrackThreads(uint32_t helpers, bool offline)
    : count_(helpers), offline_(offline), helpers_(std::make_unique<std::thread[]>(helpers)) {
    for (uint32_t h = 0; h < count_; ++h) {
        // Helper h prefers track h + 1, the render thread track 0: each track mostly
        // stays with one thread and its cache. A fourth helper has none of its own; it
        // takes the render thread's while that mixes a master.
        helpers_[h] = std::thread([this, h] { serve(1u << (h + 1)); });
        pthread_setname_np(helpers_[h].native_handle(), "tonebench-track");
    }
    // A thread's start may allocate (the C library's, a sanitizer's): let it all happen
    // here, before the first block.
    for (uint32_t now = started_.load(); now != count_; now = started_.load()) started_.wait(now);
}

TrackThreads::~TrackThreads() {
    stopping_ = true;
    start_.raise();
    for (uint32_t h = 0; h < count_; ++h) helpers_[h].join();
}

int32_t TrackThreads::take(uint32_t own) {
    uint32_t waiting = waiting_.load(std::memory_order_acquire);
    for (;;) {
        if (waiting == 0) return -1;
        const uint32_t track = (waiting & own) ? own : waiting & -waiting;
        if (waiting_.compare_exchange_weak(waiting, waiting & ~track, std::memory_order_acq_rel))
            return std::countr_zero(track);
    }
}

void TrackThreads::serve(uint32_t own) {
    started_.fetch_add(1);
    started_.notify_all();
    // Asleep until the first block: a thread kept busy while the render starts slows
    // down every change the starting makes to the process's memory map.
    uint32_t seen = start_.waitPast(0, Patience::none);
    for (;; seen = start_.waitPast(seen, offline_ ? Patience::patient : Patience::none)) {
        if (stopping_) return;
        // A helper woken for an earlier round may take this one's tracks: the job and
        // its context read after taking are always the round's own.
        for (int32_t track; (track = take(own)) >= 0;) {
            job_(context_, track);
            finished_.raise();
        }
    }
}

void TrackThreads::start(Job job, void* context, uint32_t tracks) {
    job_ = job;
    context_ = context;
    round_ = uint32_t(std::popcount(tracks));
    waiting_.store(tracks, std::memory_order_release);
    if (round_ > 0) start_.raise();
}

void TrackThreads::finish() {
    uint32_t mine = 0;
    for (int32_t track; (track = take(1u)) >= 0; ++mine) job_(context_, track);
    // The helpers' count of finished tracks is cumulative: wait for this round's.
    const uint32_t before = helped_;
    helped_ += round_ - mine;
    round_ = 0;
    const Patience patience = offline_ ? Patience::patient : Patience::brief;
    for (uint32_t finished = before; finished != helped_;) finished = finished_.waitPast(finished, patience);
}

void TrackThreads::setPriority(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    for (uint32_t h = 0; h < count_; ++h)
        pthread_setschedparam(helpers_[h].native_handle(), priority > 0 ? SCHED_FIFO : SCHED_OTHER, &param);
}

}  // namespace tb::engine
