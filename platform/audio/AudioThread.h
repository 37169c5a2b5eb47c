#pragma once
// Helpers for the threads that clock a device stream.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <semaphore>
#include <thread>

#include "platform/audio/Backend.h"

namespace tb::platform::audio {

// The name every thread that renders or captures audio carries, so that top, a
// debugger and the tests can tell it apart. Call on that thread; takes no lock.
inline constexpr char audioThreadName[] = "tonebench-audio";
inline void nameAudioThread() { pthread_setname_np(pthread_self(), audioThreadName); }

// Keeps the calling thread on the processor it runs on. A thread that renders audio
// hands each block to plug-in helpers that render beside it on that processor; woken
// by them, a real-time thread the scheduler may move goes to another processor that
// has to be woken from idle first, block after block. Call on that thread, before
// its first block; takes no lock.
inline void stayOnThisProcessor() {
    const int cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// What every thread that renders audio does before its first block.
inline void prepareAudioThread() {
    nameAudioThread();
    stayOnThisProcessor();
}

// The real-time priority of our own device threads.
inline int streamThreadPriority() { return sched_get_priority_min(SCHED_FIFO) + 10; }

// Asks for real-time scheduling; stays at normal priority where the system refuses.
inline bool raiseToRealtime(std::thread& thread) {
    sched_param param{};
    param.sched_priority = streamThreadPriority();
    return pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param) == 0;
}

// Sleeps until `deadline` (monotonic nanoseconds) in short steps, so that clearing
// `running` ends the wait within a few milliseconds. Takes no lock.
inline void sleepUntil(uint64_t deadline, const std::atomic<bool>& running) {
    constexpr uint64_t step = 5'000'000;
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t t = uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
        if (t >= deadline || !running.load()) return;
        const uint64_t until = deadline - t > step ? t + step : deadline;
        timespec wake{time_t(until / 1000000000u), long(until % 1000000000u)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    }
}

// The thread of one stream: runs a loop that checks `running()` until stopped.
class StreamThread {
public:
    ~StreamThread() { stop(); }
    template <typename Loop>
    void start(Loop loop) {
        if (thread_.joinable()) return;
        running_ = true;
        // Named by itself, once its own code runs: what the thread library does to
        // start a thread is not the stream's work, and heap checks go by the name.
        thread_ = std::thread([this, loop = std::move(loop)]() mutable {
            nameAudioThread();
            named_.release();
            stayOnThisProcessor();
            loop();
        });
        named_.acquire();
        realtime_ = raiseToRealtime(thread_);
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    const std::atomic<bool>& running() const { return running_; }
    int priority() const { return thread_.joinable() && realtime_ ? streamThreadPriority() : 0; }

private:
    std::atomic<bool> running_{false};
    std::binary_semaphore named_{0};
    std::thread thread_;
    bool realtime_ = false;
};

// A backend stream clocked by its own thread, which runs `run()` until stopped.
// Subclasses stop it in their destructor, before the members `run()` uses go.
class ThreadedStream : public BackendStream {
public:
    Status start() override {
        thread_.start([this] { run(); });
        return status::ok;
    }
    Status stop() override {
        thread_.stop();
        return status::ok;
    }
    int realtimePriority() const override { return thread_.priority(); }

protected:
    virtual void run() = 0;
    StreamThread thread_;
};

}  // namespace tb::platform::audio
