/*
 * Renders an engine block by block and checks the note events a recording unit receives, the
 * transport position and the clock published for plug-in queries. A run token starts, restarts or
 * stops the transport, and the next block acts on it. After a block, the beat and sample read back
 * are those of that block's first frame, so a position reached by N frames shows only once one
 * more block has been rendered. The expected numbers rest on 48000 Hz and 120 BPM.
 */
#include <cmath>

#include "EngineFixture.h"
#include "TestUnits.h"

namespace tb::test {
namespace {

struct Note {
    uint64_t frame;
    uint8_t status, note, velocity;
};

// The absolute frame of every event the unit received, given fixed block sizes.
std::vector<Note> absolute(const ToneUnit& unit, uint32_t blockFrames) {
    // Holds only while every block since block 0 had blockFrames frames: block 23 at offset 224
    // gives 23 * 512 + 224 = 12000.
    std::vector<Note> notes;
    for (const auto& r : unit.received)
        notes.push_back({r.block * blockFrames + r.event.offset, r.event.status, r.event.data1, r.event.data2});
    return notes;
}

TEST_F(EngineTest, SequencePlaysOnWholeBeatsAndStopsOnHalfBeats) {
    ToneUnit tone;
    engine->install(&tone, 0);
    engine->sequence(true, 0);
    engine->setRun(1);
    // 200 blocks make 102400 frames, enough to pass the ninth event at 96000 but not the note-off
    // due at 108000.
    for (int b = 0; b < 200; ++b) ASSERT_EQ(block(512), 0);

    // 120 BPM at 48000 Hz: a beat is 24000 frames.
    const std::vector<Note> expected = {
        {0, 0x90, 60, 96},      {12000, 0x80, 60, 0}, {24000, 0x90, 64, 96}, {36000, 0x80, 64, 0},
        {48000, 0x90, 67, 96},  {60000, 0x80, 67, 0}, {72000, 0x90, 72, 96}, {84000, 0x80, 72, 0},
        {96000, 0x90, 60, 96},
    };
    auto got = absolute(tone, 512);
    ASSERT_GE(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i].frame, expected[i].frame) << i;
        EXPECT_EQ(got[i].status, expected[i].status) << i;
        EXPECT_EQ(got[i].note, expected[i].note) << i;
        EXPECT_EQ(got[i].velocity, expected[i].velocity) << i;
    }
    EXPECT_EQ(tone.received[1].block, 23u);
    EXPECT_EQ(tone.received[1].event.offset, 224u);
}

TEST_F(EngineTest, NewRunTokenRestartsTheSequenceAtBeatZero) {
    ToneUnit tone;
    engine->install(&tone, 0);
    engine->sequence(true, 0);
    engine->setRun(5);
    // 5120 frames end well before the note-off at 12000, so note 60 is still held when the new
    // token arrives.
    for (int b = 0; b < 10; ++b) ASSERT_EQ(block(512), 0);
    ASSERT_EQ(engine->graph().strips[0].note, 60);
    tone.received.clear();

    engine->setRun(6);
    ASSERT_EQ(block(512), 0);
    // The held note is released before the same pitch starts again at the same offset; in the
    // other order the release would end the new note.
    ASSERT_EQ(tone.received.size(), 2u);
    EXPECT_EQ(tone.received[0].event.status, 0x80);
    EXPECT_EQ(tone.received[0].event.data1, 60);
    EXPECT_EQ(tone.received[0].event.offset, 0u);
    EXPECT_EQ(tone.received[1].event.status, 0x90);
    EXPECT_EQ(tone.received[1].event.data1, 60);
    EXPECT_EQ(tone.received[1].event.offset, 0u);
    EXPECT_EQ(engine->graph().transport.beat, 0.0);
    // Bit 0 marks a change of transport state and bit 1 a moving transport, so a restart sets
    // both.
    EXPECT_EQ(engine->clock()->flags.load(), 3u);
}

TEST_F(EngineTest, StoppingSwitchesTheNoteOffAndFreezesThePosition) {
    ToneUnit tone;
    engine->install(&tone, 4);
    engine->sequence(true, 1);
    engine->setRun(1);
    for (int b = 0; b < 5; ++b) ASSERT_EQ(block(512), 0);
    tone.received.clear();

    engine->setRun(0);
    ASSERT_EQ(block(512), 0);
    const double frozen = engine->graph().transport.beat;
    ASSERT_EQ(tone.received.size(), 1u);
    EXPECT_EQ(tone.received[0].event.status, 0x80);
    EXPECT_EQ(tone.received[0].event.offset, 0u);
    EXPECT_EQ(engine->clock()->flags.load(), 1u);  // changed, not moving
    // The stopping block still counts the 2560 frames played before it, then holds that position.
    EXPECT_DOUBLE_EQ(frozen, 5 * 512 / 24000.0);

    ASSERT_EQ(block(512), 0);
    // The change bit lasts for a single block.
    EXPECT_EQ(engine->clock()->flags.load(), 0u);
    EXPECT_EQ(engine->graph().transport.beat, frozen);
    EXPECT_EQ(tone.received.size(), 1u);
}

TEST_F(EngineTest, SkippedDeviceFramesAdvanceTheBeatUnlessRestarted) {
    engine->setRun(1);
    ASSERT_EQ(blockAt(0, 480), 0);
    ASSERT_EQ(blockAt(1000, 480), 0);  // 520 frames were skipped
    // The gap counts as played time: 480 rendered plus 520 skipped.
    EXPECT_DOUBLE_EQ(engine->graph().transport.sample, 1000);
    engine->graph().transport.restart = true;
    ASSERT_EQ(blockAt(5000, 480), 0);
    // With restart set, only the previous block's 480 frames are added to 1000; the 3520 skipped
    // before 5000 are left out.
    EXPECT_DOUBLE_EQ(engine->graph().transport.sample, 1480);
}

TEST_F(EngineTest, ClockPublishesTheOffsetToTheNextBeat) {
    engine->setRun(1);
    ASSERT_EQ(block(24000), -50);  // larger than a block may be
    // Reach beat 1.75 = 42000 frames at 120 BPM, 48000 Hz.
    for (int b = 0; b < 10; ++b) ASSERT_EQ(block(4000), 0);
    ASSERT_EQ(block(2000), 0);
    // The refused block added nothing: the eleventh accepted block starts at frame 40000.
    EXPECT_DOUBLE_EQ(engine->clock()->beat.load(), 10 * 4000 / 24000.0);
    ASSERT_EQ(block(2000), 0);
    EXPECT_DOUBLE_EQ(engine->clock()->beat.load(), 1.75);
    // A quarter beat remains, 0.25 * 24000 frames.
    EXPECT_EQ(engine->clock()->offset.load(), 6000);
    EXPECT_EQ(engine->clock()->sample.load(), 42000.0);
    for (int b = 0; b < 3; ++b) ASSERT_EQ(block(2000), 0);
    EXPECT_DOUBLE_EQ(engine->clock()->beat.load(), 2.0);
    // Exactly on a beat the offset is 0, not a whole beat of 24000.
    EXPECT_EQ(engine->clock()->offset.load(), 0);
}

TEST_F(EngineTest, ClockQueriesAnswerFromThePublishedValues) {
    ToneUnit unit;
    engine->bindClock(unit);
    auto context = engine::musicalContextQuery(engine->clock());
    auto transport = engine::transportStateQuery(engine->clock());
    EXPECT_TRUE(context(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(transport(nullptr, nullptr, nullptr, nullptr));

    struct Case {
        // The downbeat is the beat rounded down to a multiple of the four-beat bar, so 6.5 gives 4
        // and 8 stays 8.
        double beat, downbeat;
    } cases[] = {{6.5, 4}, {3.999, 0}, {8, 8}, {0, 0}};
    for (const auto& c : cases) {
        engine->clock()->beat.store(c.beat);
        // Zero is a valid downbeat, so -1 shows whether the query wrote its answer.
        double tempo = 0, numerator = 0, beat = 0, downbeat = -1;
        long denominator = 0, offset = -1;
        EXPECT_TRUE(context(&tempo, &numerator, &denominator, &beat, &offset, &downbeat));
        EXPECT_EQ(tempo, 120.0);
        EXPECT_EQ(numerator, 4.0);
        EXPECT_EQ(denominator, 4);
        EXPECT_EQ(beat, c.beat);
        EXPECT_EQ(downbeat, c.downbeat) << c.beat;
    }
    engine->clock()->offset.store(-7);
    long offset = 0;
    context(nullptr, nullptr, nullptr, nullptr, &offset, nullptr);
    EXPECT_EQ(offset, -7);  // sign-extended

    engine->setRun(3);
    ASSERT_EQ(block(100), 0);
    // The second block drops the change bit, leaving flags at 2, and starts at sample 100.
    ASSERT_EQ(block(100), 0);
    uint32_t flags = 9;
    double sample = 0, cycleStart = 1, cycleEnd = 1;
    EXPECT_TRUE(transport(&flags, &sample, &cycleStart, &cycleEnd));
    EXPECT_EQ(flags, 2u);
    EXPECT_EQ(sample, 100.0);
    EXPECT_EQ(cycleStart, 0.0);
    EXPECT_EQ(cycleEnd, 0.0);
}

TEST_F(EngineTest, TempoChangeAppliesFromTheNextBlock) {
    engine->setRun(1);
    ASSERT_EQ(block(480), 0);
    engine->setTempo(60);
    ASSERT_EQ(block(480), 0);
    // The first block's frames are counted at the tempo they were played at, giving 0.02 beats; at
    // 60 BPM they would give 0.01.
    EXPECT_DOUBLE_EQ(engine->graph().transport.beat, 480 * 120 / (48000 * 60.0));
    ASSERT_EQ(block(480), 0);
    EXPECT_DOUBLE_EQ(engine->graph().transport.beat, 0.02 + 480 * 60 / (48000 * 60.0));
    EXPECT_EQ(engine->clock()->bpm.load(), 60.0);
}

}  // namespace
}  // namespace tb::test
