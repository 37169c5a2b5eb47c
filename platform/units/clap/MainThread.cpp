/*
 * Runs one worker thread that serves a first-in, first-out queue of jobs and a set of periodic
 * timers. Callers change both under one mutex and signal one condition variable; the loop picks
 * work under that mutex but runs it unlocked, so that a job or tick may call back into the class.
 * Queued jobs go before due timers.
 */
#include "platform/units/clap/MainThread.h"

#include <future>

namespace tb::platform::clap {

MainThread::MainThread() {
    std::promise<std::thread::id> started;
    thread_ = std::thread([this, &started] {
        started.set_value(std::this_thread::get_id());
        loop();
    });
    id_ = started.get_future().get();
}

MainThread::~MainThread() {
    {
        std::lock_guard guard(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void MainThread::run(const std::function<void()>& job) {
    if (isCurrent()) return job();
    std::promise<void> done;
    post([&] {
        job();
        done.set_value();
    });
    done.get_future().get();
}

void MainThread::post(std::function<void()> job) {
    {
        std::lock_guard guard(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

uint32_t MainThread::addTimer(std::chrono::milliseconds period, std::function<void(uint32_t)> tick) {
    std::lock_guard guard(mutex_);
    const uint32_t id = nextTimer_++;
    // A period of 0 would leave the timer due at every pass, and the loop would never sleep.
    period = std::max(period, std::chrono::milliseconds(1));
    timers_.emplace(id, Timer{period, Clock::now() + period, std::move(tick)});
    wake_.notify_one();
    return id;
}

bool MainThread::removeTimer(uint32_t id) {
    std::lock_guard guard(mutex_);
    return timers_.erase(id) > 0;
}

void MainThread::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        // Looked at only with the queue empty, so jobs still queued at the end run first; timers
        // do not.
        if (ending_) return;
        // The earliest timer due, ticked with the lock released: it may remove timers.
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (due == timers_.end() || it->second.due < due->second.due) due = it;
        if (due == timers_.end()) {
            wake_.wait(lock);
            continue;
        }
        if (Clock::now() < due->second.due) {
            wake_.wait_until(lock, due->second.due);
            continue;
        }
        const uint32_t id = due->first;
        // Counted from now: a 10 ms timer that is 50 ms late ticks once, not five times.
        due->second.due = Clock::now() + due->second.period;
        // A copy, since a tick that removes its own timer destroys the stored function.
        std::function<void(uint32_t)> tick = due->second.tick;
        lock.unlock();
        tick(id);
        lock.lock();
    }
}

}  // namespace tb::platform::clap
