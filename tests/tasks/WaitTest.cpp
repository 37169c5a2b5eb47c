// Sleeping on the clocks and waiting for completion callbacks.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/tasks/Callback.h"
#include "platform/tasks/Sleep.h"
#include "platform/tasks/Spawn.h"
#include "support/EventLoop.h"

namespace tb::platform {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::runUntil;

Task<Instant> sleepFor(Clock& clock, Duration span) {
    // The deadline is taken when the body first runs, not when the task is made, so a clock moved
    // before then would shift it.
    co_await sleepUntil(clock, clock.now() + span);
    co_return clock.now();
}

TEST(Sleep, TheSystemClockWakesNoEarlierThanTheDeadline) {
    Instant start = systemClock().now();
    EXPECT_GE(runTask(sleepFor(systemClock(), 20ms)), start + 20ms);
}

TEST(Sleep, AManualClockWakesOnlyWhenAdvancedToTheDeadline) {
    ManualClock clock;
    Instant start = clock.now();
    auto handle = spawn(sleepFor(clock, 2s));
    ASSERT_TRUE(runUntil([&] { return clock.sleepers() == 1; }));
    // At 1999 ms the sleep is 1 ms short of its deadline. The event loop then turns for 10 ms so
    // that a wake-up that came too early would show, and the last millisecond reaches the deadline
    // exactly.
    clock.advance(1999ms);
    test::runFor(10ms);
    EXPECT_FALSE(handle.done());
    clock.advance(1ms);
    ASSERT_TRUE(runUntil([&] { return handle.done(); }));
    EXPECT_EQ(handle.take(), start + 2s);

    // A past deadline does not wait: the sleep ends with the clock standing still.
    auto past = spawn(sleepFor(clock, -5ms));
    ASSERT_TRUE(runUntil([&] { return past.done(); }, 5s)) << "a past deadline waits";
    EXPECT_EQ(past.take(), start + 2s);
    EXPECT_EQ(clock.sleepers(), 0);
}

TEST(Sleep, AnAutoAdvancingClockLetsLongWaitsPassAtOnce) {
    ManualClock clock(true);
    Instant start = clock.now();
    auto repeated = [&]() -> Task<int> {
        int rounds = 0;
        while (clock.now() < start + 30s) {
            // 30 s in steps of 20 ms make 1500 rounds. The minimum keeps a last step from going
            // beyond the end, which the final check needs to be exact.
            co_await sleepUntil(clock, std::min(clock.now() + 20ms, start + 30s));
            ++rounds;
        }
        co_return rounds;
    };
    EXPECT_EQ(runTask(repeated()), 1500);
    EXPECT_EQ(clock.now(), start + 30s);
}

// Counts how many values are alive, and on which thread the last one died.
struct Tracked {
    static inline std::atomic<int> alive{0};
    static inline std::atomic<bool> diedOnMain{false};
    Tracked() { ++alive; }
    // Copies have to be counted as well: the implicit copy constructor would not raise the count,
    // yet the destructor would still lower it.
    Tracked(const Tracked&) { ++alive; }
    ~Tracked() {
        --alive;
        diedOnMain = QThread::currentThread() == QCoreApplication::instance()->thread();
    }
};

using Completion = std::function<void(std::shared_ptr<Tracked>)>;

Task<bool> awaitCompletion(std::shared_ptr<Completion> saved) {
    // The completion is parked where the test can reach it, so a filled function tells the test
    // that the wait has begun.
    auto keep = [saved](Completion done) { *saved = std::move(done); };
    auto value = co_await awaitCallback<std::shared_ptr<Tracked>>(keep);
    // True needs both the main thread and a value that is not null.
    co_return QThread::currentThread() == QCoreApplication::instance()->thread() && value;
}

TEST(Callback, ACompletionFromAnotherThreadResumesOnTheMainThread) {
    auto saved = std::make_shared<Completion>();
    auto handle = spawn(awaitCompletion(saved));
    ASSERT_TRUE(runUntil([&] { return bool(*saved); }));
    // After the join the completion has been called in full, but the task is seen to finish only
    // when the event loop turns below.
    std::thread([saved] { (*saved)(std::make_shared<Tracked>()); }).join();
    ASSERT_TRUE(runUntil([&] { return handle.done(); }));
    EXPECT_TRUE(handle.take());
}

TEST(Callback, CancellingStopsTheWaitAndALateCompletionIsDropped) {
    auto saved = std::make_shared<Completion>();
    auto handle = spawn(awaitCompletion(saved));
    ASSERT_TRUE(runUntil([&] { return bool(*saved); }));
    handle.cancel();
    ASSERT_TRUE(runUntil([&] { return handle.done(); }));
    EXPECT_THROW(handle.take(), Cancelled);

    std::thread([saved] { (*saved)(std::make_shared<Tracked>()); }).join();
    // Emptying the function lets go of whatever it captured, so that it cannot keep the value
    // alive. The value was made on the other thread, and its last owner must still let it go on
    // the main thread.
    saved->operator=(nullptr);
    ASSERT_TRUE(runUntil([&] { return Tracked::alive == 0; }));
    EXPECT_TRUE(Tracked::diedOnMain);
}

}  // namespace
}  // namespace tb::platform
