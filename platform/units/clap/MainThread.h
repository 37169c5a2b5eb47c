#pragma once
// The thread a CLAP plug-in calls its main thread: one per unit, so that calls the
// format binds to that thread (init, activate, state, parameter descriptions, its
// callbacks and timers) run on the same thread, whichever of the host's threads asks.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tb::platform::clap {

class MainThread {
public:
    MainThread();
    // Runs what is queued, then ends the thread. Not on the thread itself.
    ~MainThread();
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

    // Runs `job` on the thread and waits for it; runs it at once on the thread itself.
    // Any thread but the audio threads; blocks.
    void run(const std::function<void()>& job);
    // Queues `job` for the thread without waiting. Any thread but the audio threads:
    // it allocates and locks.
    void post(std::function<void()> job);
    // Any thread; never blocks.
    bool isCurrent() const { return std::this_thread::get_id() == id_; }

    // Calls `tick` with the timer's id every `period` on the thread until the timer is
    // removed; returns the timer's id, never 0. Any thread but the audio threads.
    uint32_t addTimer(std::chrono::milliseconds period, std::function<void(uint32_t)> tick);
    bool removeTimer(uint32_t id);

private:
    using Clock = std::chrono::steady_clock;
    struct Timer {
        std::chrono::milliseconds period;
        Clock::time_point due;
        std::function<void(uint32_t)> tick;
    };
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::map<uint32_t, Timer> timers_;
    uint32_t nextTimer_ = 1;
    bool ending_ = false;
    std::thread thread_;
    std::thread::id id_;
};

}  // namespace tb::platform::clap
