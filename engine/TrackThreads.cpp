#include "engine/TrackThreads.h"

#include <bit>
#include <chrono>
#include <pthread.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tb::engine {

namespace {

// A block's turn comes within microseconds while a render runs, so a waiter first spins;
// then it yields the processor for a while, which keeps it awake and quick to answer
// but lets any other thread of the machine run; only a render that has stopped or
// stalled for milliseconds puts it to sleep. (Waking a sleeping thread can take a
// millisecond on a virtual machine: sleeping between blocks would cost more than the
// blocks.)
constexpr uint32_t spinLimit = 2000;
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

uint32_t Signal::waitPast(uint32_t seen, bool awake) {
    auto changed = [&] { return count_.load(std::memory_order_acquire) != seen; };
    for (uint32_t spin = 0; awake && spin < spinLimit; ++spin) {
        if (changed()) return count_.load(std::memory_order_acquire);
        relax();
    }
    const auto until = awake ? std::chrono::steady_clock::now() + yieldFor : std::chrono::steady_clock::now();
    while (!changed()) {
        if (std::chrono::steady_clock::now() < until) {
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

TrackThreads::TrackThreads(uint32_t helpers) : count_(helpers), helpers_(std::make_unique<Helper[]>(helpers)) {
    for (uint32_t h = 0; h < count_; ++h) {
        helpers_[h].thread = std::thread([this, h] { serve(helpers_[h]); });
        pthread_setname_np(helpers_[h].thread.native_handle(), "tonebench-track");
    }
}

TrackThreads::~TrackThreads() {
    stopping_ = true;
    for (uint32_t h = 0; h < count_; ++h) helpers_[h].start.raise();
    for (uint32_t h = 0; h < count_; ++h) helpers_[h].thread.join();
}

void TrackThreads::serve(Helper& helper) {
    // Asleep until the first block: a thread kept busy while the render starts slows
    // down every change the starting makes to the process's memory map.
    uint32_t seen = helper.start.waitPast(0, false);
    for (;; seen = helper.start.waitPast(seen)) {
        if (stopping_) return;
        for (uint32_t tracks = helper.tracks; tracks != 0; tracks &= tracks - 1)
            job_(context_, std::countr_zero(tracks));
        helper.done.raise();
    }
}

void TrackThreads::run(Job job, void* context, uint32_t tracks) {
    job_ = job;
    context_ = context;
    // The tracks are dealt out in turn, this thread taking the first.
    uint32_t own = 0;
    const uint32_t workers = count_ + 1;
    for (uint32_t h = 0; h < count_; ++h) helpers_[h].tracks = 0;
    uint32_t turn = 0;
    for (uint32_t rest = tracks; rest != 0; rest &= rest - 1, ++turn) {
        const uint32_t bit = rest & -rest;
        if (turn % workers == 0) own |= bit;
        else helpers_[turn % workers - 1].tracks |= bit;
    }
    for (uint32_t h = 0; h < count_; ++h) {
        Helper& helper = helpers_[h];
        if (helper.tracks == 0) continue;
        ++helper.started;
        helper.start.raise();
    }
    for (; own != 0; own &= own - 1) job(context, std::countr_zero(own));
    for (uint32_t h = 0; h < count_; ++h) {
        Helper& helper = helpers_[h];
        if (helper.finished != helper.started) helper.finished = helper.done.waitPast(helper.finished);
    }
}

}  // namespace tb::engine
