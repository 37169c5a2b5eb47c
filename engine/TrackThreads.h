#pragma once
// Helper threads that render tracks beside the render thread. Each track's chain stays
// on one thread, so the mix is the same as rendering the tracks one by one. Offline,
// where nobody listens in real time, the threads wait for the next block awake; live
// they sleep between blocks, at the device thread's priority.
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <thread>

namespace tb::engine {

// How long a waiter stays awake before it sleeps.
enum class Patience {
    none,     // sleeps at once
    brief,    // spins for as long as a block's tracks take
    patient,  // spins, then yields its processor for milliseconds
};

// A counter one side raises and the other waits on; raising makes a system call only
// for a sleeper. Neither side allocates or locks.
class Signal {
public:
    void raise();
    // Waits until the count differs from `seen`; returns the new count.
    uint32_t waitPast(uint32_t seen, Patience patience);

private:
    std::atomic<uint32_t> count_{0};
    std::atomic<uint32_t> sleepers_{0};
};

class TrackThreads {
public:
    using Job = void (*)(void* context, int32_t track);

    // Starts `helpers` threads and waits until each runs; `offline`, they wait for the
    // next block awake. Main thread; allocates and blocks.
    TrackThreads(uint32_t helpers, bool offline);
    // Stops and joins the helpers. Main thread, with no run in progress; blocks.
    ~TrackThreads();
    TrackThreads(const TrackThreads&) = delete;
    TrackThreads& operator=(const TrackThreads&) = delete;

    // Runs job(context, track) for every track set in the mask `tracks`, shared between
    // the calling thread and the helpers, and returns once all have run. Each thread
    // takes the tracks still waiting, its own first, so that a helper late to wake or
    // slowed by the machine leaves its track to the others. Render thread; waits for
    // the helpers but never allocates or locks.
    void run(Job job, void* context, uint32_t tracks) {
        if (std::popcount(tracks) == 1) {  // no helper to wake for it
            job(context, std::countr_zero(tracks));
            return;
        }
        start(job, context, tracks);
        finish();
    }
    // The two halves of run: start hands the tracks to the helpers and returns at once,
    // so that the calling thread can do other work meanwhile; finish renders those no
    // helper has taken yet and waits for the rest. Every start is followed by one
    // finish before the next start. Render thread; neither allocates nor locks.
    void start(Job job, void* context, uint32_t tracks);
    void finish();

    uint32_t count() const { return count_; }
    // Real-time scheduling (SCHED_FIFO) at `priority` for every helper, 0 for normal
    // scheduling; where the system refuses, they stay as they are. Main thread.
    void setPriority(int priority);

private:
    // A track waiting in this round, `own` first if it waits; -1 when none is left.
    int32_t take(uint32_t own);
    void serve(uint32_t own);

    uint32_t count_;
    const bool offline_;
    std::unique_ptr<std::thread[]> helpers_;
    // Written before the round's tracks are published, read after one is taken.
    Job job_ = nullptr;
    void* context_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<uint32_t> started_{0};  // helpers that have reached their first wait
    alignas(64) std::atomic<uint32_t> waiting_{0};  // the round's tracks not yet taken
    alignas(64) Signal start_;                       // raised once per round
    alignas(64) Signal finished_;                    // raised once per track rendered
    uint32_t helped_ = 0;                            // tracks the helpers have taken in all
    uint32_t round_ = 0;                             // tracks of the round started
};

}  // namespace tb::engine
