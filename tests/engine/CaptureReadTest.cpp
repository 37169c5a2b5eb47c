#include <cmath>
#include <numeric>

#include "EngineFixture.h"
#include "TestUnits.h"

namespace tb::test {
namespace {

using engine::Render;

// Feeds the capture rings through the capture callback, as an input device would.
class CaptureTest : public EngineTest {
protected:
    void configure(double ratio, uint32_t target) {
        auto& c = engine->graph().capture;
        std::array<int32_t, 8> map{0, 1, -1, -1, -1, -1, -1, -1};
        std::copy(map.begin(), map.end(), c.map);
        c.ratio = ratio;
        c.target = target;
    }
    // m interleaved stereo frames continuing a ramp: left = n, right = -n.
    void feed(uint32_t m) {
        std::vector<float> frames(2 * m);
        for (uint32_t j = 0; j < m; ++j) {
            frames[2 * j] = float(next);
            frames[2 * j + 1] = -float(next);
            ++next;
        }
        platform::BufferListStorage<1> in;
        in.buffers[0] = {2, m * 8, frames.data()};
        Render::captureInput(0, nullptr, &in.list, nullptr, nullptr, nullptr, &engine->graph());
    }
    uint64_t next = 0;
};

TEST_F(CaptureTest, ReadingWaitsForTheTargetFill) {
    configure(1.0, 1024);
    feed(1000);
    ASSERT_EQ(block(256), 0);
    EXPECT_EQ(engine->consumed(), 0u);
    EXPECT_EQ(engine->peak(0, 0), 0.0f);

    feed(24);
    ASSERT_EQ(block(256), 0);
    EXPECT_TRUE(engine->graph().capture.primed);
    EXPECT_EQ(engine->consumed(), 256u);
    // A track without an instrument passes its input on: the ramp from frame 0.
    EXPECT_FLOAT_EQ(out[0][0], 0.0f);
    EXPECT_NEAR(out[0][255], 255.0f, 0.01f);
    EXPECT_NEAR(out[1][100], -100.0f, 0.01f);
}

TEST_F(CaptureTest, InstrumentReplacesTheInputAndUnmappedTracksGetSilence) {
    configure(1.0, 512);
    auto& c = engine->graph().capture;
    c.map[2] = 0;  // track 1 left from the same channel
    c.map[3] = -1;
    ToneUnit tone(0.125f);
    engine->install(&tone, 0);
    engine->level(0, 0, 0);
    feed(512);
    ASSERT_EQ(block(128), 0);
    EXPECT_EQ(engine->peak(0, 0), 0.0f);
    EXPECT_NEAR(engine->peak(1, 0), 127.0f, 0.01f);
    EXPECT_EQ(engine->peak(1, 1), 0.0f);
    EXPECT_EQ(engine->peak(2, 0), 0.0f);
}

TEST_F(CaptureTest, UnderrunCountsOnceAndRefillsToTheTarget) {
    configure(1.0, 258);  // a read needs one frame beyond its last interpolation point
    feed(514);
    ASSERT_EQ(block(256), 0);
    EXPECT_EQ(engine->consumed(), 512u);
    EXPECT_EQ(engine->dropouts(), 0u);

    ASSERT_EQ(block(256), 0);  // two frames left
    EXPECT_EQ(engine->dropouts(), 1u);
    EXPECT_FALSE(engine->graph().capture.primed);
    EXPECT_EQ(out[0][10], 0.0f);
    ASSERT_EQ(block(256), 0);
    EXPECT_EQ(engine->dropouts(), 1u);  // only the first underrun counts
    EXPECT_EQ(engine->consumed(), 512u);

    feed(200);
    ASSERT_EQ(block(64), 0);
    EXPECT_EQ(engine->consumed(), 512u);  // below the target: still filling
    feed(56);
    ASSERT_EQ(block(64), 0);
    // The drift kept from the block that ran short reads a little slower.
    EXPECT_EQ(engine->consumed(), 575u);
    EXPECT_NEAR(out[0][0], 512.0f, 0.05f);
}

TEST_F(CaptureTest, DriftSettlesTheFillAtTheTarget) {
    // The input runs 0.1 % fast: without correction the fill would grow by 1 frame a block.
    configure(1.0, 1536);
    feed(1536);
    double owed = 0;
    for (int b = 0; b < 4000; ++b) {
        owed += 1000 * 1.001;
        const uint32_t m = uint32_t(owed);
        owed -= m;
        feed(m);
        ASSERT_EQ(block(1000), 0);
    }
    const auto& c = engine->graph().capture;
    const double fill = double(engine->inputFrames() - engine->consumed());
    EXPECT_EQ(engine->dropouts(), 0u);
    EXPECT_GT(c.drift, 0.0005);
    EXPECT_LE(c.drift, 0.003);
    EXPECT_NEAR(fill, 1536 * 1.1 - 1000, 100);  // 10 % above the target before each read
}

TEST_F(CaptureTest, SlowerInputIsInterpolated) {
    configure(0.5, 66);
    feed(66);
    ASSERT_EQ(block(128), 0);
    EXPECT_TRUE(engine->graph().capture.primed);
    // Half an input frame per output frame.
    EXPECT_FLOAT_EQ(out[0][1], 0.5f);
    EXPECT_FLOAT_EQ(out[0][101], 50.5f);
    EXPECT_EQ(engine->consumed(), 64u);
}

// The output began late, after more than the target was captured: reading starts the
// target behind the newest frame, so an input on the output's clock stays sample-exact
// at the target's delay instead of being resampled back to it.
TEST_F(CaptureTest, ALateStartReadsFromTheTargetBehindTheNewest) {
    configure(1.0, 512);
    feed(1536);
    for (int b = 0; b < 200; ++b) {
        ASSERT_EQ(block(256), 0);
        const float first = float(1024 + 256 * b);
        for (uint32_t k : {0u, 1u, 255u}) ASSERT_EQ(out[0][k], first + float(k)) << "block " << b;
        feed(256);
    }
    EXPECT_EQ(engine->graph().capture.drift, 0.0);
    EXPECT_EQ(engine->dropouts(), 0u);
}

}  // namespace
}  // namespace tb::test
