#pragma once
// Helpers for the threads that clock a device stream.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/audio/Backend.h"

namespace tb::platform::audio {

// The name every thread that renders or captures audio carries, so that top, a
// debugger and the tests can tell it apart. Call on that thread; takes no lock.
inline constexpr char audioThreadName[] = "tonebench-audio";
inline void nameAudioThread() { pthread_setname_np(pthread_self(), audioThreadName); }

// Asks for real-time scheduling; stays at normal priority where the system refuses.
inline bool raiseToRealtime(std::thread& thread) {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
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
        thread_ = std::thread(std::move(loop));
        pthread_setname_np(thread_.native_handle(), audioThreadName);
        raiseToRealtime(thread_);
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    const std::atomic<bool>& running() const { return running_; }

private:
    std::atomic<bool> running_{false};
    std::thread thread_;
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

protected:
    virtual void run() = 0;
    StreamThread thread_;
};

}  // namespace tb::platform::audio
