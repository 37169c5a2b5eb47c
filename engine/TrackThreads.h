#pragma once
// Helper threads that render tracks beside the render thread, for offline renders,
// where nobody listens in real time and the render thread may wait. Each track's chain
// stays on one thread, so the mix is the same as rendering the tracks one by one.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace tb::engine {

// A counter one side raises and the other waits on: the waiter spins a while, then
// sleeps; raising makes a system call only for a sleeper. Neither side allocates or locks.
class Signal {
public:
    void raise();
    // Waits until the count differs from `seen`; returns the new count. Not `awake`,
    // it sleeps at once.
    uint32_t waitPast(uint32_t seen, bool awake = true);

private:
    std::atomic<uint32_t> count_{0};
    std::atomic<uint32_t> sleepers_{0};
};

class TrackThreads {
public:
    using Job = void (*)(void* context, int32_t track);

    // Starts `helpers` threads. Main thread; allocates and blocks.
    explicit TrackThreads(uint32_t helpers);
    // Stops and joins the helpers. Main thread, with no run in progress; blocks.
    ~TrackThreads();
    TrackThreads(const TrackThreads&) = delete;
    TrackThreads& operator=(const TrackThreads&) = delete;

    uint32_t helpers() const { return count_; }

    // Runs job(context, track) for every track set in the mask `tracks`, shared between
    // the calling thread and the helpers, and returns once all have run. Render thread;
    // waits for the helpers but never allocates or locks.
    void run(Job job, void* context, uint32_t tracks);

private:
    struct alignas(64) Helper {
        Signal start;
        Signal done;
        uint32_t started = 0;   // rounds set going, and
        uint32_t finished = 0;  // rounds seen done: the render thread's own counts
        uint32_t tracks = 0;    // this round's, written before start is raised
        std::thread thread;
    };
    void serve(Helper& helper);

    uint32_t count_;
    std::unique_ptr<Helper[]> helpers_;
    Job job_ = nullptr;
    void* context_ = nullptr;
    bool stopping_ = false;
};

}  // namespace tb::engine
