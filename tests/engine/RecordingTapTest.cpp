/*
 * Checks the ring that keeps the engine's mix while recording is on, and the drain() that empties
 * it. The unit in slot 0 plays its own frame numbers, so a drained sample tells which frame it
 * came from. Rendering moves the ring's written count forward and drain() hands out the pending
 * frames; the tests cover partial reads, wrapping, restarting and a full ring.
 */
#include "EngineFixture.h"
#include "TestUnits.h"

namespace tb::test {
namespace {

// A master whose output is the block's frame index, so drained frames can be checked.
class RampUnit : public platform::Unit {
public:
    RampUnit() : Unit(0, 1) {}
    Status render(RenderFlags*, const TimeStamp& t, uint32_t, uint32_t frames, BufferList& list) override {
        for (uint32_t c = 0; c < 2; ++c) {
            auto* out = static_cast<float*>(list.buffers[c].data);
            // The right channel carries the negated frame number, so swapped channels fail too.
            for (uint32_t k = 0; k < frames; ++k) out[k] = float(t.sampleTime + k) * (c ? -1.0f : 1.0f);
        }
        return 0;
    }
};

class TapTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        engine->install(&ramp, 0);
    }
    RampUnit ramp;
};

TEST_F(TapTest, DrainReturnsWhatIsPendingOldestFirst) {
    float left[4096], right[4096];
    left[0] = 7;
    EXPECT_EQ(engine->drain(left, right, 4096), 0u);
    EXPECT_EQ(left[0], 7.0f);  // untouched

    engine->setRecording(true);
    ASSERT_EQ(block(1000), 0);
    EXPECT_EQ(engine->drain(left, right, 0), 0u);
    EXPECT_EQ(engine->drain(left, right, 256), 256u);
    EXPECT_EQ(left[255], 255.0f);
    // Asking for more than is pending returns the rest: 1000 - 256 = 744 frames, numbered 256 to
    // 999.
    EXPECT_EQ(engine->drain(left, right, 4096), 744u);
    EXPECT_EQ(left[0], 256.0f);
    EXPECT_EQ(right[743], -999.0f);
}

TEST_F(TapTest, RingWrapsAroundItsEnd) {
    auto& tap = engine->graph().tap;
    // Start 44 frames before the end of the ring.
    tap.written.store(engine::tapFrames - 44);
    // Equal counts mean an empty ring, so only the coming block can be drained.
    tap.read.store(engine::tapFrames - 44);
    tap.recording.store(true);
    ASSERT_EQ(block(100), 0);
    float left[100], right[100];
    ASSERT_EQ(engine->drain(left, right, 100), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(left[i], float(i)) << i;
    // Frames 0 to 43 fill the last 44 places, and frames 44 to 99 go to indices 0 to 55.
    EXPECT_EQ(engine->graph().tapRing[0][engine::tapFrames - 1], 43.0f);
    EXPECT_EQ(engine->graph().tapRing[0][55], 99.0f);
}

TEST_F(TapTest, StartingARecordingDiscardsWhatWasLeft) {
    engine->setRecording(true);
    ASSERT_EQ(block(500), 0);
    engine->setRecording(false);
    ASSERT_EQ(block(500), 0);
    engine->setRecording(true);
    EXPECT_FALSE(engine->overflow());
    ASSERT_EQ(block(10), 0);
    float left[600], right[600];
    // The second block moved time on to 1000 unrecorded, and the first block's 500 frames are
    // gone.
    ASSERT_EQ(engine->drain(left, right, 600), 10u);
    EXPECT_EQ(left[0], 1000.0f);
}

TEST_F(TapTest, FullRingStopsTheTapWithoutStoringTheBlock) {
    engine->setRecording(true);
    const uint32_t blocks = engine::tapFrames / 4096;
    for (uint32_t b = 0; b < blocks; ++b) ASSERT_EQ(block(4096), 0);
    EXPECT_TRUE(engine->recording());
    ASSERT_EQ(block(1), 0);  // one frame too many
    EXPECT_FALSE(engine->recording());
    EXPECT_TRUE(engine->overflow());
    EXPECT_EQ(engine->graph().tap.written.load(), uint64_t(engine::tapFrames));

    std::vector<float> left(4096), right(4096);
    uint64_t drained = 0;
    while (uint32_t n = engine->drain(left.data(), right.data(), 4096)) {
        // Recording began at frame 0, so a chunk's first sample equals the number of frames
        // drained before it.
        EXPECT_EQ(left[0], float(drained));
        drained += n;
    }
    EXPECT_EQ(drained, uint64_t(engine::tapFrames));
    EXPECT_TRUE(engine->overflow());  // reading does not clear it
    engine->setRecording(true);
    EXPECT_FALSE(engine->overflow());
}

}  // namespace
}  // namespace tb::test
