/*
 * Runs jobs on shared threads that start with the first job and end in finish(). One mutex guards
 * the job map, the thread list and the stop flag, and is released while a job runs. After finish()
 * the thread list is empty, so the next submit starts a new set.
 */
#include "platform/tasks/Background.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tb::platform {

namespace {

// The background pool: a few threads taking the highest-priority job first, jobs of
// one priority in the order they came.
class Pool {
public:
    ~Pool() { finish(); }

    void submit(Priority priority, std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            // The map sorts ascending, so the priority is negated: userInitiated (-3) comes before
            // background (0). The serial number orders equal priorities and keeps keys unique.
            jobs_.emplace(std::pair{-int(priority), serial_++}, std::move(job));
            if (threads_.empty()) {
                stopping_ = false;
                // Between 2 and 8 threads: 16 cores give 8, and an unknown count, reported as 0,
                // gives 2.
                unsigned count = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
                for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
            }
        }
        wake_.notify_one();
    }

    // Must not be called from a pool job, since a thread cannot join itself. The joins happen
    // outside the lock because the workers need it to empty the queue.
    void finish() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            threads.swap(threads_);
        }
        wake_.notify_all();
        for (auto& t : threads) t.join();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Tests the queue and not stopping_, so jobs still queued at the stop are run first.
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.begin()->second);
            jobs_.erase(jobs_.begin());
            lock.unlock();
            job();
            // Destroys the captures while unlocked, so a destructor that submits work does not
            // block on the mutex.
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<int, uint64_t>, std::function<void()>> jobs_;
    uint64_t serial_ = 0;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

}  // namespace

void submitToPool(Priority priority, std::function<void()> job) {
    pool().submit(priority, std::move(job));
}

void finishBackgroundWork() { pool().finish(); }

}  // namespace tb::platform
