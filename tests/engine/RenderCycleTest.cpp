/*
 * Renders single blocks through the engine and checks the output, the meters, the slot statuses
 * and the transport. A track owns four consecutive slots with its instrument in the first, so
 * slots 0, 4, 8 and 12 feed strips 0 to 3, and slots from 16 on hold the effects of the master,
 * strip 4. A block runs each track's units, applies the strip's level and pan, meters the result,
 * sums the tracks and puts the sum through the master in the same way. Reading a meter resets it,
 * so the order of peak() calls matters in these tests.
 */
#include <cmath>
#include <limits>

#include "EngineFixture.h"
#include "TestUnits.h"

namespace tb::test {
namespace {

using engine::Render;

TEST_F(EngineTest, FreshEngineReportsItsStartingValues) {
    EXPECT_EQ(engine->tempo(), 120.0);
    EXPECT_EQ(engine->run(), 0u);
    EXPECT_FALSE(engine->silent());
    EXPECT_FALSE(engine->recording());
    EXPECT_FALSE(engine->overflow());
    EXPECT_EQ(engine->dropouts(), 0u);
    EXPECT_EQ(engine->clock()->bpm.load(), 120.0);
    for (int s = 0; s < engine::slotCount; ++s) EXPECT_EQ(engine->failure(s), 0);
    for (int strip = 0; strip < engine::stripCount; ++strip) {
        EXPECT_EQ(engine->graph().strips[strip].level.load(), 1.0f);
        EXPECT_EQ(engine->peak(strip, 0), 0.0f);
        EXPECT_EQ(engine->peak(strip, 1), 0.0f);
    }
}

TEST(EngineCreation, FailedAllocationGivesNoEngine) {
    NoDevices devices;
    // This allocator has nothing to give, and create() answers that with null instead of an
    // engine, so its result needs a check before use.
    auto refuse = [](size_t, size_t) -> void* { return nullptr; };
    EXPECT_EQ(Render::create(devices, refuse), nullptr);
}

TEST_F(EngineTest, RefusedBlocksTouchNothing) {
    ToneUnit tone;
    engine->install(&tone, 0);
    engine->setRun(1);
    ASSERT_EQ(block(256), 0);
    const double beat = engine->graph().transport.beat;
    const uint64_t rendered = engine->rendered();

    // One frame more than the largest block, which the last line of this test shows to be
    // accepted.
    EXPECT_EQ(block(4097), -50);
    platform::BufferListStorage<1> one;
    std::vector<float> buffer(64);
    // The output has two channels, so a list with a single buffer is refused as well.
    one.buffers[0] = {1, 256, buffer.data()};
    platform::TimeStamp stamp{sampleTime, 0, 1};
    EXPECT_EQ(Render::renderOutput(&engine->graph(), nullptr, &stamp, 0, 64, &one.list), -50);

    EXPECT_EQ(engine->rendered(), rendered);
    EXPECT_EQ(engine->graph().transport.lastFrames, 256u);
    EXPECT_EQ(engine->graph().transport.beat, beat);
    // The count is still that of the 256-frame block: both refusals came before any unit was
    // rendered.
    EXPECT_EQ(tone.blocks, 1u);
    EXPECT_EQ(block(4096), 0);
}

TEST_F(EngineTest, EmptyBlockRendersSlotsButMovesNothing) {
    ToneUnit tone;
    // Slot 4 is the instrument slot of track 1, the track whose sequence is switched on next.
    engine->install(&tone, 4);
    engine->sequence(true, 1);
    engine->setRun(1);
    ASSERT_EQ(block(0), 0);
    EXPECT_EQ(engine->rendered(), 0u);
    EXPECT_EQ(engine->graph().transport.lastFrames, 0u);
    EXPECT_EQ(engine->graph().transport.expected, 0.0);
    EXPECT_EQ(tone.blocks, 1u);
    EXPECT_TRUE(tone.received.empty());  // no note-on in an empty block
    EXPECT_EQ(engine->peak(1, 0), 0.0f);
}

// A unit that remembers whether it was told it renders offline by the time it prepared.
template <class Base>
class OfflineAware : public Base {
public:
    void setOffline(bool on) override { offline = on; }
    bool offline = false;
    bool preparedOffline = false;

protected:
    Status prepare() override {
        // Keeps the flag as it stands at this moment; a setOffline() that came after preparation
        // would leave the old value here and fail the test.
        preparedOffline = offline;
        return platform::status::ok;
    }
};

// An engine set offline tells each unit it installs so before initializing it, so that
// the unit prepares for it; a live engine leaves units live.
TEST_F(EngineTest, AnOfflineEngineTellsItsUnitsBeforeTheyPrepare) {
    for (bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "live");
        engine->setOffline(offline);
        OfflineAware<ToneUnit> instrument;
        OfflineAware<GainEffect> effect;
        engine->install(&instrument, 0);
        engine->install(&effect, 1);
        EXPECT_EQ(instrument.preparedOffline, offline);
        EXPECT_EQ(effect.preparedOffline, offline);
        // The units live only for this pass of the loop, so they leave their slots before they are
        // destroyed.
        engine->install(nullptr, 0);
        engine->install(nullptr, 1);
    }
}

TEST_F(EngineTest, PanIsALinearBalance) {
    // Pan only turns down the side it moves away from, and the centre leaves both sides at full
    // level. With level 0.5 and pan 0.5 the tone of 0.5 gives 0.5 * 0.5 * (1 - 0.5) = 0.125 on the
    // left and 0.5 * 0.5 = 0.25 on the right.
    struct Case {
        float level, pan, left, right;
    } cases[] = {
        {1.0f, 0.0f, 0.5f, 0.5f},   {1.0f, 1.0f, 0.0f, 0.5f},  {1.0f, -0.5f, 0.5f, 0.25f},
        {1.0f, -1.0f, 0.5f, 0.0f},  {0.5f, 0.5f, 0.125f, 0.25f}, {0.0f, 0.0f, 0.0f, 0.0f},
    };
    ToneUnit tone(0.5f);
    engine->install(&tone, 8);
    for (const auto& c : cases) {
        engine->level(c.level, c.pan, 2);
        ASSERT_EQ(block(64), 0);
        EXPECT_FLOAT_EQ(out[0][63], c.left) << "pan " << c.pan;
        EXPECT_FLOAT_EQ(out[1][63], c.right) << "pan " << c.pan;
        // These reads also reset the meters; without them a quieter case would still show the peak
        // of a louder one before it.
        EXPECT_FLOAT_EQ(engine->peak(2, 0), c.left);
        EXPECT_FLOAT_EQ(engine->peak(2, 1), c.right);
    }
    engine->level(1.0f, 0.0f, 2);
    // The master strip follows the same pan rule: hard right removes the left channel and keeps
    // the right at 0.5.
    engine->level(1.0f, 1.0f, engine::masterStrip);
    ASSERT_EQ(block(8), 0);
    EXPECT_EQ(out[0][0], 0.0f);
    EXPECT_FLOAT_EQ(out[1][0], 0.5f);
}

TEST_F(EngineTest, TracksSumOnTheMasterAndMasterEffectsRunInOrder) {
    ToneUnit a(0.25f), b(0.5f);
    // The second effect runs in zero-copy mode, so the chain covers both ways in which an effect
    // can ask for its input.
    GainEffect doubleIt(2.0f), halve(0.5f, true), silence(0.0f);
    engine->install(&a, 0);
    engine->install(&b, 12);
    engine->install(&doubleIt, 16);
    engine->install(&halve, 18);
    ASSERT_EQ(block(32), 0);
    EXPECT_FLOAT_EQ(out[0][31], 0.75f);  // (0.25 + 0.5) * 2 * 0.5
    // Strip 0 is metered before the sum, so it shows its own tone only, while strip 4 shows the
    // mix after the master's effects.
    EXPECT_FLOAT_EQ(engine->peak(0, 0), 0.25f);
    EXPECT_FLOAT_EQ(engine->peak(4, 1), 0.75f);

    engine->bypass(true, 16);
    ASSERT_EQ(block(32), 0);
    // With the doubling bypassed, the sum of 0.75 is only halved.
    EXPECT_FLOAT_EQ(out[0][0], 0.375f);

    engine->install(&silence, 17);
    ASSERT_EQ(block(32), 0);
    EXPECT_EQ(out[1][5], 0.0f);
}

TEST_F(EngineTest, NonFiniteSamplesBecomeSilenceBeforeMixingAndMetering) {
    const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (float v : values) {
        FaultyUnit bad(v);
        ToneUnit good(0.25f);
        engine->install(&bad, 0);
        engine->install(&good, 4);
        engine->setRecording(true);
        ASSERT_EQ(block(16), 0);
        // NaN or infinity added to 0.25 would not be finite, so this value shows that the bad
        // track was silenced before the sum.
        EXPECT_FLOAT_EQ(out[0][0], 0.25f);
        EXPECT_EQ(engine->peak(0, 0), 0.0f);
        EXPECT_FLOAT_EQ(engine->peak(4, 0), 0.25f);
        float left[16], right[16];
        // Draining all 16 frames leaves nothing pending for the next value's pass.
        ASSERT_EQ(engine->drain(left, right, 16), 16u);
        EXPECT_FLOAT_EQ(left[3], 0.25f);
        engine->install(nullptr, 0);
        engine->install(nullptr, 4);
    }
}

// The gain stage runs several samples per instruction with a scalar tail: every block
// length, with non-finite values and the peak in any position, gives what the
// per-sample rule gives.
TEST_F(EngineTest, GainStageFollowsThePerSampleRuleAtEveryBlockLength) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> signal;
    for (int k = 0; k < 71; ++k) signal.push_back(std::sin(0.7f * float(k)) * 0.4f);
    signal[3] = std::numeric_limits<float>::quiet_NaN();
    signal[20] = inf;
    signal[41] = -inf;
    // The right channel plays the signal 7 samples ahead, so this peak falls on frame 57 on the
    // left and frame 50 on the right. The non-finite samples shift likewise and meet different
    // positions within a group of samples.
    signal[57] = -0.9f;  // the loudest
    SignalUnit track(signal);
    engine->install(&track, 8);
    const float level = 0.75f, pan = 0.25f;
    engine->level(level, pan, 2);
    // Halving these values is exact in floating point, so the output can be compared with 0.5 * y
    // without a tolerance.
    engine->level(0.5f, 0.0f, engine::masterStrip);
    // Level 0.75 with pan 0.25 gives 0.75 * 0.75 = 0.5625 on the left and 0.75 on the right.
    const float gains[2] = {level * (1 - std::max(pan, 0.0f)), level * (1 - std::max(-pan, 0.0f))};
    for (uint32_t n = 0; n <= 70; ++n) {
        ASSERT_EQ(block(n), 0);
        float peaks[2] = {0, 0};
        for (int c = 0; c < 2; ++c) {
            for (uint32_t k = 0; k < n; ++k) {
                float y = gains[c] * signal[(k + 7 * c) % signal.size()];
                // The rule is applied after the gain, and a replaced sample counts as 0 for the
                // peak too.
                if (!std::isfinite(y)) y = 0;
                peaks[c] = std::max(peaks[c], std::fabs(y));
                ASSERT_EQ(out[c][k], 0.5f * y) << "n " << n << " channel " << c << " frame " << k;
            }
        }
        // Each length reads the meters afresh, so a peak belongs to this block alone; the empty
        // block has to give 0.
        EXPECT_EQ(engine->peak(2, 0), peaks[0]) << "n " << n;
        EXPECT_EQ(engine->peak(2, 1), peaks[1]) << "n " << n;
        EXPECT_EQ(engine->peak(engine::masterStrip, 0), 0.5f * peaks[0]) << "n " << n;
    }
}

TEST_F(EngineTest, FailingSlotPassesTheSignalThenIsSkipped) {
    ToneUnit tone(0.5f);
    // This unit ignores its input and plays 0.9 in place of the instrument's 0.5, so the output
    // tells whether it took part.
    FaultyUnit failing(0.9f, 0);
    engine->install(&tone, 4);
    engine->install(&failing, 5);
    ASSERT_EQ(block(16), 0);
    EXPECT_FLOAT_EQ(out[0][0], 0.9f);

    failing.failWith = -1234;
    ASSERT_EQ(block(16), 0);
    EXPECT_FLOAT_EQ(out[0][0], 0.5f);  // the instrument's signal, unchanged
    EXPECT_EQ(engine->failure(5), -1234);
    EXPECT_EQ(failing.renders, 2);

    // Once failed, the slot is not rendered again: the unit's count stays at 2 and the status
    // stays readable.
    ASSERT_EQ(block(16), 0);
    EXPECT_EQ(failing.renders, 2);
    EXPECT_EQ(engine->failure(5), -1234);

    failing.failWith = 0;
    // Installing the unit again clears the status and puts the slot back into the cycle, hence the
    // third render.
    engine->install(&failing, 5);
    EXPECT_EQ(engine->failure(5), 0);
    ASSERT_EQ(block(16), 0);
    EXPECT_EQ(failing.renders, 3);
}

TEST_F(EngineTest, InstallSetsStatusAndUninitialisesTheOldUnit) {
    GainEffect effect;
    RejectingEffect rejecting;
    engine->install(&effect, 2);
    EXPECT_TRUE(effect.initialized());
    engine->install(nullptr, 2);
    EXPECT_FALSE(effect.initialized());
    EXPECT_EQ(engine->failure(2), 0);

    // The unit refuses its input callback; install() keeps that error as the slot's status and
    // leaves the unit uninitialised.
    engine->install(&rejecting, 3);
    EXPECT_EQ(engine->failure(3), -4242);
    EXPECT_FALSE(rejecting.initialized());

    ToneUnit tone;
    engine->install(&tone, 12);
    // Set by hand to stand for a note in progress: removing the instrument from slot 12 has to
    // reset the note of strip 3.
    engine->graph().strips[3].note = 64;
    engine->install(nullptr, 12);
    EXPECT_EQ(engine->graph().strips[3].note, 0);
    EXPECT_FALSE(tone.initialized());
}

TEST_F(EngineTest, SilentEngineStillMetersAndRecords) {
    ToneUnit tone(0.5f);
    engine->install(&tone, 0);
    engine->setSilent(true);
    engine->setRecording(true);
    ASSERT_EQ(block(32), 0);
    EXPECT_EQ(out[0][0], 0.0f);
    EXPECT_EQ(out[1][31], 0.0f);
    // Silence affects only the buffers handed to the device; the master's meter and the recording
    // still get the tone at 0.5.
    EXPECT_FLOAT_EQ(engine->peak(4, 0), 0.5f);
    float left[32], right[32];
    EXPECT_EQ(engine->drain(left, right, 32), 32u);
    EXPECT_FLOAT_EQ(right[31], 0.5f);
}

// A rack with nothing in it plays silence without mixing, but a take still gets its
// frames, the transport still runs, and the first unit installed is heard at once.
TEST_F(EngineTest, AnEmptyRackPlaysAndRecordsSilence) {
    engine->setRun(1);
    ASSERT_EQ(block(64), 0);
    EXPECT_EQ(out[0], std::vector<float>(64, 0.0f));
    EXPECT_EQ(out[1], std::vector<float>(64, 0.0f));
    EXPECT_EQ(engine->rendered(), 64u);

    engine->setRecording(true);
    ASSERT_EQ(block(32), 0);
    float left[64], right[64];
    EXPECT_EQ(engine->drain(left, right, 64), 32u) << "the take gets the block's frames";
    // It reads 64 and not 96 because the clock holds the position at which the latest block began.
    EXPECT_EQ(engine->clock()->sample.load(), 64.0) << "the transport ran through the first block";
    EXPECT_EQ(left[31], 0.0f);
    engine->setRecording(false);

    ToneUnit tone(0.25f);
    engine->install(&tone, 8);
    ASSERT_EQ(block(16), 0);
    EXPECT_FLOAT_EQ(out[0][15], 0.25f);
    EXPECT_FLOAT_EQ(engine->peak(2, 1), 0.25f);
    for (int32_t strip = 0; strip < engine::stripCount; ++strip)
        if (strip != 2 && strip != engine::masterStrip) {
            EXPECT_EQ(engine->peak(strip, 0), 0.0f);
        }
}

TEST_F(EngineTest, PeaksAreTakenByEachRead) {
    ToneUnit tone(0.5f);
    engine->install(&tone, 0);
    ASSERT_EQ(block(8), 0);
    tone.value = 0.25f;
    ASSERT_EQ(block(8), 0);
    // The quieter second block must not replace the 0.5 of the first.
    EXPECT_FLOAT_EQ(engine->peak(0, 0), 0.5f);  // the largest since the last read
    EXPECT_EQ(engine->peak(0, 0), 0.0f);
}

TEST_F(EngineTest, BypassedInstrumentStillReceivesTheSequence) {
    ToneUnit tone(0.5f);
    engine->install(&tone, 0);
    engine->bypass(true, 0);
    engine->sequence(true, 0);
    engine->setRun(1);
    ASSERT_EQ(block(512), 0);
    // Nothing comes before the instrument in its chain, so bypassing it leaves silence.
    EXPECT_EQ(out[0][0], 0.0f);
    EXPECT_EQ(tone.blocks, 0u);
    // The note-on was queued; the unit sees it once it renders again.
    engine->bypass(false, 0);
    ASSERT_EQ(block(512), 0);
    ASSERT_GE(tone.received.size(), 1u);
    // The unit takes its events oldest first, so this is the note-on queued while it was bypassed:
    // status 0x90 is a note-on on the first MIDI channel.
    EXPECT_EQ(tone.received[0].event.status, 0x90);
    EXPECT_EQ(tone.received[0].event.data1, 60);
}

}  // namespace
}  // namespace tb::test
