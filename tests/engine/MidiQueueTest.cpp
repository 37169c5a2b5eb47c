// The queue the main thread and the render thread both feed and a unit's render
// drains: order across the ring's wrap-around, drops when full, and producers racing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/units/MidiQueue.h"

namespace tb::platform {
namespace {

// Producer `who` numbers its events in `offset`.
MidiEvent event(uint8_t who, uint32_t number) { return {0x90, who, 100, number}; }

TEST(MidiQueue, KeepsTheOrderAcrossTheWrapAndDropsWhatDoesNotFit) {
    auto queue = std::make_unique<MidiQueue>();
    uint32_t pushed = 0, popped = 0;
    MidiEvent out;
    // Fill, overfill, then drain in uneven steps so that head and tail wrap at
    // different points, several times over.
    for (int round = 0; round < 5; ++round) {
        while (queue->push(event(0, pushed))) ++pushed;
        EXPECT_EQ(pushed - popped, MidiQueue::capacity) << "round " << round;
        EXPECT_FALSE(queue->push(event(0, 999999))) << "a full queue drops";
        const uint32_t take = 300 + 211 * uint32_t(round);
        for (uint32_t i = 0; i < take && queue->pop(out); ++i, ++popped) ASSERT_EQ(out.offset, popped);
    }
    while (queue->pop(out)) ASSERT_EQ(out.offset, popped++);
    EXPECT_EQ(popped, pushed);
    EXPECT_FALSE(queue->pop(out));
}

// Producers that race for the last free cells: exactly a queue's worth gets in, each
// producer's share in its own order.
TEST(MidiQueue, RacingProducersFillItExactlyOnce) {
    auto queue = std::make_unique<MidiQueue>();
    constexpr int producers = 4;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<uint32_t> accepted{0};
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            while (!go) std::this_thread::yield();
            for (uint32_t n = 0; n < MidiQueue::capacity; ++n)
                if (queue->push(event(uint8_t(p), n))) ++accepted;
        });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted, MidiQueue::capacity);
    std::vector<int64_t> last(producers, -1);
    MidiEvent out;
    uint32_t popped = 0;
    while (queue->pop(out)) {
        ++popped;
        ASSERT_LT(out.data1, producers);
        EXPECT_GT(int64_t(out.offset), last[out.data1]) << "producer " << int(out.data1);
        last[out.data1] = out.offset;
    }
    EXPECT_EQ(popped, MidiQueue::capacity);
}

// Producers and the consumer at once, the queue often full: every accepted event
// comes out once, in each producer's order, and nothing else does.
TEST(MidiQueue, ProducersAndTheConsumerAtOnceLoseNothingAccepted) {
    auto queue = std::make_unique<MidiQueue>();
    constexpr int producers = 3;
    constexpr uint32_t each = 20000;
    std::atomic<int> running{producers};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (uint32_t n = 0; n < each; ++n)
                while (!queue->push(event(uint8_t(p), n))) std::this_thread::yield();
            --running;
        });
    std::vector<uint32_t> next(producers, 0);
    MidiEvent out;
    bool inOrder = true;
    for (;;) {
        const bool ended = running == 0;  // read before the pop: nothing more comes after it
        if (queue->pop(out)) {
            if (out.data1 >= producers || out.offset != next[out.data1]) inOrder = false;
            else ++next[out.data1];
        } else if (ended) {
            break;
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(inOrder);
    for (int p = 0; p < producers; ++p) EXPECT_EQ(next[size_t(p)], each) << "producer " << p;
}

}  // namespace
}  // namespace tb::platform
