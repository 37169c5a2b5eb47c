// Live MIDI through the engine's inlet: each message on its own frame, the rules of
// the generation and the focus, and no allocation on the way.
#include <cmath>

#include "EngineFixture.h"
#include "TestUnits.h"
#include "support/AllocationCounter.h"

namespace tb::test {
namespace {

using engine::Render;
using platform::midi::Message;

class LiveMidi : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        for (int t = 0; t < 4; ++t) {
            units[t] = std::make_unique<ToneUnit>(0.f);
            engine->install(units[t].get(), 4 * t);
        }
    }
    void send(uint8_t status, uint8_t data1, double time, int64_t reference = 1) {
        Render::receiveMidi(&engine->graph(), Message{status, data1, 100}, reference, time);
    }
    // (block, status, data1, offset) of everything unit t received.
    std::vector<std::array<uint32_t, 4>> received(int t) {
        std::vector<std::array<uint32_t, 4>> out;
        for (const auto& r : units[t]->received)
            out.push_back({uint32_t(r.block), r.event.status, r.event.data1, r.event.offset});
        return out;
    }
    std::unique_ptr<ToneUnit> units[4];
};

TEST_F(LiveMidi, MessagesPlayOnTheirOwnFrameInTheBlockTheyBelongTo) {
    const double nan = std::nan("");
    send(0x90, 60, 0);        // first frame of block 0
    send(0x91, 61, 255);      // last frame of block 0
    send(0x92, 62, 256 + 7);  // a later block of the same device cycle waits for it
    send(0x93, 63, nan);      // untimed, yet behind the waiting one: order is kept
    ASSERT_EQ(block(256), 0);
    ASSERT_EQ(block(256), 0);
    send(0x94, 64, 100);      // late: at once
    send(0x95, 65, 1e9);      // from a stream that has since restarted: at once
    ASSERT_EQ(block(256), 0);
    const std::vector<std::array<uint32_t, 4>> expected{{0, 0x90, 60, 0},  {0, 0x91, 61, 255}, 
                                                        {1, 0x92, 62, 7},  {1, 0x93, 63, 0}, {2, 0x94, 64, 0},   {2, 0x95, 65, 0}};
    EXPECT_EQ(received(0), expected);
}

TEST_F(LiveMidi, OnlyTheFocusedWorkingInstrumentOfTheCurrentConnectionPlays) {
    engine->setFocus(2);
    send(0x90, 1, 0);
    engine->setMidiGeneration(5);
    send(0x90, 2, 0, 1);  // stamped by the connection before the switch: dropped
    send(0x90, 3, 0, 5);
    ASSERT_EQ(block(64), 0);
    EXPECT_EQ(received(2), (std::vector<std::array<uint32_t, 4>>{{0, 0x90, 3, 0}}));
    for (int t : {0, 1, 3}) EXPECT_TRUE(received(t).empty()) << t;

    engine->install(nullptr, 8);  // no instrument: dropped, not kept for a later one
    send(0x90, 4, 64, 5);
    ASSERT_EQ(block(64), 0);
    engine->install(units[2].get(), 8);
    engine->graph().slots[8].status.store(platform::status::paramError);  // a failed one drops too
    send(0x90, 5, 128, 5);
    ASSERT_EQ(block(64), 0);
    engine->graph().slots[8].status.store(0);
    ASSERT_EQ(block(64), 0);
    EXPECT_EQ(received(2).size(), 1u);
}

TEST_F(LiveMidi, AFullInletDropsAndTheCycleNeverAllocates) {
    ASSERT_EQ(block(256), 0);  // first use outside the count
    for (uint32_t i = 0; i < engine::inletSize + 10; ++i) send(0x80, uint8_t(i & 0x7F), 0);
    // The first block's messages find the inlet full still.
    {
        AllocationCounter counter;
        for (int b = 0; b < 4; ++b) {
            for (uint32_t i = 0; i < 16; ++i) send(0x90, uint8_t(i), sampleTime + i * 16);
            ASSERT_EQ(block(256), 0);
        }
        EXPECT_EQ(counter.count(), 0u);
    }
    EXPECT_EQ(received(0).size(), engine::inletSize + 3 * 16);
}

}  // namespace
}  // namespace tb::test
