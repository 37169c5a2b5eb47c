// Main-thread tasks: start, results, errors, cancellation, groups.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QCoroTimer>
#include <QTimer>
#include <stdexcept>
#include <vector>

#include "platform/tasks/Sleep.h"
#include "platform/tasks/Spawn.h"
#include "platform/tasks/TaskGroup.h"
#include "support/EventLoop.h"

namespace tb::platform {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::runUntil;

Task<int> twice(int v) {
    co_await checkCancellation();
    co_return 2 * v;
}

// The co_return is never reached, but it makes this function a coroutine. Without it the exception
// would leave the call itself instead of travelling through the task.
Task<int> failing() {
    throw std::runtime_error("broken");
    co_return 0;
}

// Each await feeds the next: twice(2) gives 4, twice(4) gives 8, and the sum is 12.
Task<int> sum() {
    int a = co_await twice(2);
    int b = co_await twice(a);
    co_return a + b;
}

TEST(Task, ResultsAndErrorsTravelThroughAwaits) {
    EXPECT_EQ(runTask(sum()), 12);
    EXPECT_THROW(runTask(failing()), std::runtime_error);
}

TEST(Task, StartsOnlyWhenAwaitedOrSpawned) {
    bool ran = false;
    // The closure is kept in a variable because a coroutine lambda reaches its captures through
    // the closure object, which must still exist when the spawned body runs.
    auto body = [&]() -> Task<void> {
        ran = true;
        co_return;
    };
    { auto unused = body(); }
    EXPECT_FALSE(ran);

    auto handle = spawn(body());
    EXPECT_FALSE(ran) << "spawn must not run the task inside the call";
    ASSERT_TRUE(runUntil([&] { return handle.done(); }));
    EXPECT_TRUE(ran);
}

Task<void> sleepLong(Clock& clock, std::vector<const char*>& trace) {
    trace.push_back("sleeping");
    co_await sleepUntil(clock, clock.now() + 3600s);
    trace.push_back("woke");
}

// The catch leaves its mark and throws on. Swallowing the error would run the last line and end
// the task normally, and take() would no longer report the cancellation.
Task<void> outer(Clock& clock, std::vector<const char*>& trace) {
    try {
        co_await sleepLong(clock, trace);
    } catch (const Cancelled&) {
        trace.push_back("child cancelled");
        throw;
    }
    trace.push_back("after child");
}

TEST(Task, CancellingWakesASleepAndFailsTheWholeTask) {
    ManualClock clock;
    std::vector<const char*> trace;
    auto handle = spawn(outer(clock, trace));
    // Cancelling waits until the sleep is registered, so that it meets a task that is really
    // asleep. The clock is never advanced, so the hour cannot run out and only the cancellation
    // can end it.
    ASSERT_TRUE(runUntil([&] { return clock.sleepers() == 1; }));
    handle.cancel();
    ASSERT_TRUE(runUntil([&] { return handle.done(); }));
    EXPECT_THROW(handle.take(), Cancelled);
    EXPECT_EQ(trace, (std::vector<const char*>{"sleeping", "child cancelled"}));
    EXPECT_EQ(clock.sleepers(), 0u);
}

// Cancelling does not keep the body from starting: it runs up to its first co_await, so "sleeping"
// is in the trace and "woke" is not.
TEST(Task, CancelledBeforeItStartsFailsAtItsFirstAwait) {
    ManualClock clock;
    std::vector<const char*> trace;
    auto handle = spawn(sleepLong(clock, trace));
    handle.cancel();
    ASSERT_TRUE(runUntil([&] { return handle.done(); }));
    EXPECT_THROW(handle.take(), Cancelled);
    EXPECT_EQ(trace, (std::vector<const char*>{"sleeping"}));
}

// co_await binds tighter than the plus, so the 40 from the handle becomes 41. The handle is passed
// by value, which leaves the caller's own usable for a second await.
Task<int> awaitHandle(TaskHandle<int> handle) { co_return co_await handle + 1; }

TEST(Task, AHandleIsAwaitedByAnotherTask) {
    auto first = spawn(twice(20));
    EXPECT_EQ(runTask(awaitHandle(first)), 41);
    EXPECT_EQ(runTask(awaitHandle(first)), 41) << "a finished handle answers at once";
}

QCoro::Task<int> qcoroTimer() {
    // The timer is a local of the coroutine, so it lives in the frame and stays alive while the
    // task is suspended.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(1);
    co_await qCoro(timer).waitForTimeout();
    co_return 7;
}

Task<int> awaitsQCoro() { co_return co_await qcoroTimer(); }

TEST(Task, AwaitsQCoroTasks) { EXPECT_EQ(runTask(awaitsQCoro()), 7); }

// ---- Groups

Task<int> after(Clock& clock, Duration delay, int value, std::vector<int>& ended) {
    // A child that finishes leaves its value in the list and a cancelled one its negative, 2 or -2
    // for example, so a test can tell how each ended. Values must not be 0.
    try {
        co_await sleepUntil(clock, clock.now() + delay);
    } catch (const Cancelled&) {
        ended.push_back(-value);
        throw;
    }
    ended.push_back(value);
    co_return value;
}

TEST(TaskGroup, ResultsComeInTheOrderChildrenFinish) {
    // This clock moves on by itself, as nothing here calls advance. The children are added as 3,
    // 1, 2 with delays of 30, 10 and 20 ms, so they finish as 1, 2, 3.
    ManualClock clock(true);
    std::vector<int> ended, seen;
    auto collect = [&](TaskGroup<int>& group) -> Task<void> {
        group.add(after(clock, 30ms, 3, ended));
        group.add(after(clock, 10ms, 1, ended));
        group.add(after(clock, 20ms, 2, ended));
        while (auto v = co_await group.next()) seen.push_back(*v);
    };
    runTask(withTaskGroup<int, void>(collect));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(TaskGroup, AFailingBodyCancelsAndAwaitsEveryChild) {
    ManualClock clock;
    std::vector<int> ended;
    auto failAfterFirst = [&](TaskGroup<int>& group) -> Task<int> {
        group.add(after(clock, 10ms, 1, ended));
        group.add(after(clock, 1h, 2, ended));
        group.add(after(clock, 2h, 3, ended));
        co_await group.next();
        throw std::runtime_error("rack changed");
    };
    auto handle = spawn(withTaskGroup<int, int>(failAfterFirst));
    // Each child works out its deadline from the clock when it starts, so all three must be asleep
    // before the clock moves. The 10 ms then wake the first child alone, as the others wait for 1
    // h and 2 h.
    ASSERT_TRUE(runUntil([&] { return clock.sleepers() == 3; }));
    clock.advance(10ms);
    ASSERT_TRUE(runUntil([&] { return handle.done(); }));
    // The body's own error comes out, not the Cancelled of the children it took down.
    EXPECT_THROW(handle.take(), std::runtime_error);
    // Both unfinished children ended, cancelled, before the group returned.
    ASSERT_EQ(ended.size(), 3u);
    EXPECT_EQ(ended[0], 1);
    // Only the signs are checked, because -2 and -3 may come in either order.
    EXPECT_LT(ended[1], 0);
    EXPECT_LT(ended[2], 0);
}

TEST(TaskGroup, ChildrenFollowTheParentsCancellation) {
    ManualClock clock;
    std::vector<int> ended;
    auto wait = [&](TaskGroup<int>& group) -> Task<void> {
        group.add(after(clock, 1h, 1, ended));
        group.add(after(clock, 1h, 2, ended));
        while (co_await group.next()) {}
    };
    auto handle = spawn(withTaskGroup<int, void>(wait));
    ASSERT_TRUE(runUntil([&] { return clock.sleepers() == 2; }));
    handle.cancel();
    ASSERT_TRUE(runUntil([&] { return handle.done(); }));
    EXPECT_THROW(handle.take(), Cancelled);
    // The clock stood still, so neither child can have finished its sleep: both entries come from
    // the cancelled path.
    EXPECT_EQ(ended.size(), 2u);
}

}  // namespace
}  // namespace tb::platform
