#pragma once
// A serial queue: one worker thread running jobs one at a time in the order they were
// queued, and repeating timers whose ticks run on the same thread, between the jobs.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/tasks/Background.h"

namespace tb::platform {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs the jobs already queued, then ends the worker. Timers stop at once.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(std::function<void()> job);

    // Ticks first at once, then every `interval`. Missed ticks are not caught up.
    // After cancelTimer returns no new tick starts; one already running finishes.
    using TimerId = uint64_t;
    TimerId startTimer(std::chrono::nanoseconds interval, std::function<void()> tick);
    void cancelTimer(TimerId id);

    // Awaitable from a task: runs `work` on the queue and resumes on the main thread.
    template <typename Fn>
    auto run(Fn work) {
        using R = std::invoke_result_t<Fn&>;
        return OffMain<R>([this](std::function<void()> job) { async(std::move(job)); },
                          std::function<R()>(std::move(work)));
    }

private:
    using Steady = std::chrono::steady_clock;
    struct Timer {
        Steady::time_point next;
        std::chrono::nanoseconds interval;
        std::function<void()> tick;
    };
    void work();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::map<TimerId, Timer> timers_;
    TimerId nextTimer_ = 1;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace tb::platform
