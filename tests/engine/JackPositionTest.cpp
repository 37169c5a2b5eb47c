// The clock following positions as JACK's process cycle hands them over, for what a
// real server cannot be made to show on purpose: cycles cut into several blocks, a
// master that misses a cycle, a skipped cycle, a jump without a master.
#include <cmath>
#include <optional>

#include "EngineFixture.h"

namespace tb::test {
namespace {

using platform::audio::TransportMode;
using platform::audio::TransportPosition;

constexpr double perFrame = 240.0 / (60 * 48000);  // beats per frame at 240 BPM

class JackPositionTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        engine->setTempo(90);
        engine->setJackTransport(TransportMode::follow);
        engine->setRun(4);
    }
    // A cycle of 256 frames at JACK's `frame`: the master's beat truncated to its
    // ticks, as masters publish it, or none without a master.
    void cycle(uint64_t frame, std::optional<double> beat, bool rolling = true, double bpm = 240) {
        TransportPosition p{rolling, frame, beat.has_value(), bpm, 0, 1.0 / 1920};
        if (beat) p.beat = std::floor(*beat * 1920) / 1920;
        engine::Render::followTransport(&engine->graph(), p);
        ASSERT_EQ(block(256), 0);
    }
    double beat() const { return engine->clock()->beat.load(); }
    bool changed() const { return engine->clock()->flags.load() & platform::transport::changed; }
};

TEST_F(JackPositionTest, AlongTheMastersGridTheBeatStaysExactAndTakesItsJumps) {
    // The first cycle takes the master's beat as it is, to its tick.
    const double start = 1000 * perFrame;
    cycle(1000, start);
    const double first = beat();
    EXPECT_EQ(first, std::floor(start * 1920) / 1920);
    EXPECT_TRUE(changed());

    struct Step {
        const char* what;
        uint64_t frame;
        std::optional<double> said;  // the master's beat, none without a master
        bool changed;
    };
    const Step along[] = {
        {"rolling on", 1256, start + 256 * perFrame, false},
        {"a skipped cycle", 1768, start + 768 * perFrame, true},
        {"a cycle the master missed", 2024, start + 768 * perFrame, false},
        {"the master gone", 2280, std::nullopt, false},
    };
    for (const Step& step : along) {
        SCOPED_TRACE(step.what);
        cycle(step.frame, step.said);
        EXPECT_DOUBLE_EQ(beat(), first + double(step.frame - 1000) * perFrame);
        EXPECT_EQ(changed(), step.changed);
        EXPECT_EQ(engine->clock()->bpm.load(), 240);
    }
    EXPECT_FALSE(engine->hasTimebase());

    const Step jumps[] = {
        {"bar 1 without a master", 0, std::nullopt, true},
        {"a relocation", 96000, 8.0, true},
        {"a master whose grid does not go on", 96256, 3.0, true},
    };
    const double expected[] = {0, 8, 3};
    for (size_t i = 0; i < std::size(jumps); ++i) {
        SCOPED_TRACE(jumps[i].what);
        cycle(jumps[i].frame, jumps[i].said);
        EXPECT_DOUBLE_EQ(beat(), expected[i]);
        EXPECT_EQ(changed(), jumps[i].changed);
    }
    EXPECT_TRUE(engine->hasTimebase());
}

TEST_F(JackPositionTest, CutCyclesLeadingAndOffAgain) {
    // A cycle cut into two blocks: the second moves on from the first.
    engine::Render::followTransport(&engine->graph(), {true, 0, true, 240, 0, 1.0 / 1920});
    ASSERT_EQ(block(128), 0);
    ASSERT_EQ(block(128), 0);
    EXPECT_EQ(engine->clock()->sample.load(), 128);
    EXPECT_DOUBLE_EQ(beat(), 128 * perFrame);
    EXPECT_FALSE(changed());

    // Leading, the tempo is the rack's own, not what JACK said a cycle ago.
    engine->setJackTransport(TransportMode::lead);
    cycle(256, 256 * perFrame);
    EXPECT_EQ(engine->clock()->bpm.load(), 90);
    EXPECT_TRUE(engine->moving());

    // Off again with the run token kept, the rack plays on from JACK's beat.
    engine->setJackTransport(TransportMode::off);
    ASSERT_EQ(block(256), 0);
    EXPECT_TRUE(engine->moving());
    EXPECT_FALSE(changed());
    EXPECT_DOUBLE_EQ(beat(), 256 * perFrame + 256 * 90.0 / (60 * 48000));
}

}  // namespace
}  // namespace tb::test
