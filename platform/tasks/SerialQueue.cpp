/*
 * One worker thread takes queued jobs first and looks at timers when no job is left. The mutex
 * guards jobs, timers and the stop flag, and is released while a job or tick runs, so either may
 * queue more work or cancel a timer.
 */
#include "platform/tasks/SerialQueue.h"

#include <pthread.h>

namespace tb::platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    // Started in the body, when the mutex, queues and flag the worker uses are already built.
    worker_ = std::thread([this] { work(); });
    // Thread names are limited to 15 bytes; keep the end of the label, its most specific part.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(worker_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        timers_.clear();
    }
    wake_.notify_all();
    // The queue must not be destroyed from its own worker, which cannot join itself.
    worker_.join();
}

void SerialQueue::async(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

SerialQueue::TimerId SerialQueue::startTimer(std::chrono::nanoseconds interval,
                                             std::function<void()> tick) {
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextTimer_++;
        timers_[id] = {Steady::now(), interval, std::move(tick)};
    }
    wake_.notify_all();
    return id;
}

void SerialQueue::cancelTimer(TimerId id) {
    std::lock_guard lock(mutex_);
    timers_.erase(id);
}

void SerialQueue::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        // Reached only with no jobs left, so stopping still runs those already queued.
        if (stopping_) return;
        if (timers_.empty()) {
            wake_.wait(lock);
            continue;
        }
        auto due = timers_.begin();
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->second.next < due->second.next) due = it;
        auto now = Steady::now();
        // The time is copied because the timer may be erased while the wait has the lock released.
        // A new job or timer ends the wait early and the loop chooses again.
        if (auto next = due->second.next; next > now) {
            wake_.wait_until(lock, next);
            continue;
        }
        auto& timer = due->second;
        // With a 100 ms interval and a tick due at 0, running at 30 sets the next to 100. Running
        // at 250 sets it to 250: one tick follows at once, not two.
        timer.next = std::max(timer.next + timer.interval, now);
        auto tick = timer.tick;  // the timer may be cancelled while it runs
        lock.unlock();
        tick();
        lock.lock();
    }
}

}  // namespace tb::platform
