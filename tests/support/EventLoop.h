#pragma once
// Driving the main thread's event loop from a test.
#include <chrono>
#include <functional>
#include <gtest/gtest.h>

#include "platform/tasks/Spawn.h"

namespace tb::test {

// Processes events until `done` holds; gives up after `limit` of real time.
bool runUntil(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(20));

// Processes events for `span` of real time.
void runFor(std::chrono::milliseconds span);

// Posts a marker to the main thread and processes events until it has run: all work
// posted before it has then been delivered, however late.
bool deliverPosted();

// Spawns the task, runs the loop until it ends and returns its result (or rethrows).
template <typename T>
T runTask(platform::Task<T> task) {
    auto handle = platform::spawn(std::move(task));
    if (!runUntil([&] { return handle.done(); })) {
        ADD_FAILURE() << "the task did not end";
        handle.cancel();
        runUntil([&] { return handle.done(); });
    }
    return handle.take();
}

}  // namespace tb::test
