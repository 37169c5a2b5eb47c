// Work off the main thread: the background pool, detached tasks and serial queues.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/tasks/Background.h"
#include "platform/tasks/SerialQueue.h"
#include "support/EventLoop.h"

namespace tb::platform {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::runUntil;

bool onMain() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

Task<std::pair<bool, bool>> hop() {
    // The lambda asks which thread it is on where the work runs; the second answer is taken after
    // the await, so the pair tells the two threads apart.
    bool workOnMain = co_await runInBackground(Priority::userInitiated, [] { return onMain(); });
    co_return std::pair{workOnMain, onMain()};
}

TEST(Background, WorkRunsOnThePoolAndTheTaskResumesOnTheMainThread) {
    auto [workOnMain, resumedOnMain] = runTask(hop());
    EXPECT_FALSE(workOnMain);
    EXPECT_TRUE(resumedOnMain);
}

Task<void> throwsInBackground() {
    co_await runInBackground(Priority::normal, [] { throw std::runtime_error("no state"); });
}

TEST(Background, ErrorsOfTheWorkReachTheTask) {
    EXPECT_THROW(runTask(throwsInBackground()), std::runtime_error);
}

// The work waits for the third tick, and a tick needs the main thread's event loop to turn. A loop
// held up by the work would leave both waiting for each other, and the task would never be done.
TEST(Background, TheEventLoopKeepsRunningWhileWorkBlocks) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto blocked = [released]() -> Task<int> {
        // The shared future is copied into the work, since a plain future could only be moved and
        // would make the lambda impossible to copy.
        auto work = [released] {
            released.wait();
            return 5;
        };
        co_return co_await runInBackground(Priority::userInitiated, work);
    };
    auto handle = spawn(blocked());
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // The test is for exactly 3 because a promise takes one value: setting it again at the
        // fourth tick would throw.
        if (++ticks == 3) release.set_value();
    });
    timer.start(1);
    ASSERT_TRUE(runUntil([&] { return handle.done(); }));
    EXPECT_GE(ticks, 3);
    EXPECT_EQ(handle.take(), 5);
}

Task<int> awaitDetached(TaskHandle<int> handle) { co_return co_await handle; }

TEST(Background, ADetachedTaskStartsAtOnceAndIsAwaitedLater) {
    std::promise<void> started;
    // Only a reference to the promise is captured, so it has to outlive the work; the test awaits
    // the handle before the promise goes out of scope.
    auto handle = detach(Priority::userInitiated, [&started] {
        started.set_value();
        return 9;
    });
    // Runs without the event loop turning.
    EXPECT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(runTask(awaitDetached(handle)), 9);
}

TEST(SerialQueue, JobsRunOneAtATimeInOrderOnOneThread) {
    // Neither vector has a lock. The jobs touch them one after another, and the test reads them
    // only once the queue's scope has closed.
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    {
        SerialQueue queue("org.tonebench.test");
        for (int i = 0; i < 50; ++i)
            queue.async([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
    }  // the queue finishes its jobs before it goes
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    for (auto id : threads) EXPECT_EQ(id, threads[0]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(SerialQueue, ATimerTicksBetweenJobsUntilCancelled) {
    SerialQueue queue("org.tonebench.capture");
    std::atomic<int> ticks{0};
    std::atomic<bool> insideJob{false}, overlap{false};
    auto id = queue.startTimer(1ms, [&] {
        // The job below holds insideJob for 5 ms, five periods of this timer, so a tick let in
        // beside the job would find it set and record the overlap.
        if (insideJob) overlap = true;
        ++ticks;
    });
    ASSERT_TRUE(runUntil([&] { return ticks >= 5; }));
    auto job = [&]() -> Task<int> {
        co_return co_await queue.run([&] {
            insideJob = true;
            std::this_thread::sleep_for(5ms);
            insideJob = false;
            return ticks.load();
        });
    };
    // The job reads the count after its sleep, so any higher count seen later comes from a tick
    // that followed it.
    const int beforeTheJobEnded = runTask(job());
    ASSERT_TRUE(runUntil([&] { return ticks > beforeTheJobEnded; })) << "no tick after the job";
    queue.cancelTimer(id);
    // A tick that was already running may still finish; after this job none starts.
    std::promise<int> after;
    // The main thread blocks in get() until the queue reaches this job, so the count is read on
    // the queue itself, behind any tick that was still running.
    queue.async([&] { after.set_value(ticks.load()); });
    int settled = after.get_future().get();
    // Another timer of the same period ticking a few times is the marker: the
    // cancelled one would have ticked beside it.
    std::atomic<int> marks{0};
    auto marker = queue.startTimer(1ms, [&] { ++marks; });
    ASSERT_TRUE(runUntil([&] { return marks >= 5; }));
    queue.cancelTimer(marker);
    EXPECT_EQ(ticks.load(), settled);
    EXPECT_FALSE(overlap);
}

}  // namespace
}  // namespace tb::platform
