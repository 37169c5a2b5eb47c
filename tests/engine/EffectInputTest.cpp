/*
 * Checks how an effect fetches its input from the engine in the middle of a block. The fixture
 * fills one strip's work buffers with a ramp whose values are their own frame numbers, then sets
 * the block's start and length by hand, as no render cycle runs. Tests request a time and a frame
 * count and read off the ramp which slice came back, or expect -50. The last test renders a whole
 * chain instead.
 */
#include "EngineFixture.h"
#include "TestUnits.h"

namespace tb::test {
namespace {

using engine::Render;

// Calls the effect-input callback as a unit would, inside a block of `frames` frames.
class EffectInputTest : public EngineTest {
protected:
    // The base must run first, since it creates the engine. The right channel is negated so that
    // swapped channels show.
    void SetUp() override {
        EngineTest::SetUp();
        auto& g = engine->graph();
        for (uint32_t k = 0; k < engine::maxFrames; ++k) {
            g.work[strip][0][k] = float(k);
            g.work[strip][1][k] = -float(k);
        }
        // With these values a request is valid from frame 1000 up to, but not including, 1512.
        g.now = 1000;
        g.frames = 512;
    }
    // A strip other than the first, so that reading the wrong strip's signal shows.
    static constexpr int32_t strip = 2;
    Status ask(double sampleTime, uint32_t n, platform::BufferList* list, uint32_t bus = 0) {
        platform::TimeStamp t{sampleTime, 0, 1};
        return Render::renderEffectInput(&engine->graph().inputs[strip], nullptr, &t, bus, n, list);
    }
};

TEST_F(EffectInputTest, SlicesInsideTheBlock) {
    std::vector<float> left(512), right(512);
    platform::BufferListStorage<2> list;
    list.buffers[0] = {1, 512 * 4, left.data()};
    list.buffers[1] = {1, 512 * 4, right.data()};
    ASSERT_EQ(ask(1000, 512, &list.list), 0);
    EXPECT_EQ(left[511], 511.0f);
    EXPECT_EQ(right[3], -3.0f);

    // 1100 - 1000 = 100 is the first frame, and 100 + 412 = 512 ends exactly with the block.
    ASSERT_EQ(ask(1100, 412, &list.list), 0);
    EXPECT_EQ(left[0], 100.0f);
    EXPECT_EQ(left[411], 511.0f);
    EXPECT_EQ(list.buffers[0].bytes, 412u * 4);

    // The last call cut the byte counts to 1648. Without restoring them, 413 frames would also be
    // too many for the buffers, and the test would not isolate the block's end: 100 + 413 = 513.
    list.buffers[0].bytes = list.buffers[1].bytes = 512 * 4;
    EXPECT_EQ(ask(1100, 413, &list.list), -50);
}

TEST_F(EffectInputTest, FractionalTimesRoundToTheNearestFrame) {
    platform::BufferListStorage<2> list;
    // An offset of 0.5 rounds to 1, and 1 + 511 = 512 still fits. Below, 1.5 rounds to 2 and 2 +
    // 511 = 513 does not.
    ASSERT_EQ(ask(1000.5, 511, &list.list), 0);
    EXPECT_EQ(list.buffers[0].data, &engine->graph().work[strip][0][1]);
    EXPECT_EQ(ask(1001.5, 511, &list.list), -50);
}

TEST_F(EffectInputTest, NullBuffersGetPointersIntoTheSignal) {
    platform::BufferListStorage<2> list;
    ASSERT_EQ(ask(1010, 100, &list.list), 0);
    EXPECT_EQ(list.buffers[0].data, &engine->graph().work[strip][0][10]);
    EXPECT_EQ(list.buffers[1].data, &engine->graph().work[strip][1][10]);
    EXPECT_EQ(list.buffers[1].bytes, 400u);
}

TEST_F(EffectInputTest, MalformedRequestsAreRefused) {
    std::vector<float> small(10);
    platform::BufferListStorage<2> list;
    platform::BufferListStorage<1> one;
    platform::TimeStamp t{1000, 0, 1};
    auto& g = engine->graph();
    // Called directly because ask() fills in a time stamp on every call.
    EXPECT_EQ(Render::renderEffectInput(&g.inputs[strip], nullptr, nullptr, 0, 16, &list.list), -50);
    EXPECT_EQ(Render::renderEffectInput(&g.inputs[strip], nullptr, &t, 0, 16, nullptr), -50);
    EXPECT_EQ(ask(1000, 513, &list.list), -50);
    EXPECT_EQ(ask(1000, 16, &list.list, 1), -50);
    EXPECT_EQ(ask(1000, 16, &one.list), -50);
    EXPECT_EQ(ask(999, 16, &list.list), -50);
    // NaN and infinity have no frame number; converting them to an integer is undefined in C++.
    EXPECT_EQ(ask(std::nan(""), 16, &list.list), -50);
    EXPECT_EQ(ask(INFINITY, 16, &list.list), -50);
    // 40 bytes hold 10 frames, but 16 frames need 64.
    list.buffers[0] = {1, 40, small.data()};
    EXPECT_EQ(ask(1000, 16, &list.list), -50);
}

TEST_F(EffectInputTest, AnEffectInTheChainSeesThePreviousStage) {
    ToneUnit tone(0.5f);
    GainEffect copying(0.5f), zeroCopy(2.0f, true);
    // Slot 2 stays empty, so the signal must pass over the gap: 0.5 * 0.5 * 2 = 0.5.
    engine->install(&tone, 0);
    engine->install(&copying, 1);
    engine->install(&zeroCopy, 3);
    ASSERT_EQ(block(128), 0);
    EXPECT_FLOAT_EQ(out[0][127], 0.5f);
    EXPECT_EQ(zeroCopy.lastInput[0], &engine->graph().work[0][0][0]);  // track A's own
}

}  // namespace
}  // namespace tb::test
