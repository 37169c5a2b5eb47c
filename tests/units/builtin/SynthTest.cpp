// The synth's playing behaviour: voices, MIDI messages at their offsets, pedal and
// panic controllers, pitch bend, and a clean start of every note.
#include "platform/units/builtin/Synth.h"
#include "units/builtin/BuiltinFixture.h"

namespace tb::test {
namespace {

using builtin::Synth;

class SynthTest : public ::testing::Test {
protected:
    void SetUp() override {
        unit = instantiateBuiltin(fourcc("syn1"));
        ASSERT_TRUE(unit);
        synth = dynamic_cast<Synth*>(unit.get());
        ASSERT_TRUE(synth);
        prepareUnit(*unit);
    }
    Stereo play(uint32_t frames) { return renderFor(*unit, frames); }
    void send(uint8_t status, uint8_t d1, uint8_t d2, uint32_t offset = 0) {
        ASSERT_EQ(unit->midiEvent(status, d1, d2, offset), status::ok);
    }
    // A plain tone whose period is easy to count: an open filter on a triangle.
    void pureTone() {
        setParam(*unit, "Shape", 2);
        setParam(*unit, "Detune", 0);
        setParam(*unit, "Cutoff", 20000);
        setParam(*unit, "Filter Envelope", 0);
    }

    std::shared_ptr<Unit> unit;
    Synth* synth = nullptr;
};

// Frequency from upward zero crossings over the signal.
double frequency(const std::vector<float>& x, size_t from) {
    int crossings = 0;
    size_t first = 0, last = 0;
    for (size_t i = from + 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (!crossings) first = i;
            last = i;
            ++crossings;
        }
    }
    return crossings > 1 ? (crossings - 1) * testRate / double(last - first) : 0;
}

TEST_F(SynthTest, SixteenVoicesAndStealingBeyondThem) {
    for (uint8_t n = 0; n < 16; ++n) send(0x90, 40 + n, 100);
    play(256);
    EXPECT_EQ(synth->activeVoices(), 16u);
    send(0x90, 80, 100);
    Stereo out = play(4800);
    EXPECT_EQ(synth->activeVoices(), 16u);
    EXPECT_TRUE(allFinite(out));
    // Releasing everything frees every voice.
    for (uint8_t n = 0; n < 16; ++n) send(0x80, 40 + n, 0);
    send(0x80, 80, 0);
    play(48000);
    EXPECT_EQ(synth->activeVoices(), 0u);
}

TEST_F(SynthTest, NotesStartAtTheirFrameOffsetWithoutAClick) {
    setParam(*unit, "Attack", 1);  // the shortest attack still ramps
    setParam(*unit, "Volume", 6);
    send(0x90, 60, 127, 100);
    Stereo out = play(4800);
    EXPECT_EQ(peak(out.left, 0, 100), 0.0f);
    EXPECT_GT(peak(out.left, 100, 200), 0.0f);
    EXPECT_LT(peak(out.left, 100, 104), 0.02f);
    // No step larger than the ramp allows within the first millisecond.
    EXPECT_LT(largestStep(out.left, 100, 148), 0.05f);
    EXPECT_GT(rms(out.left, 1000), 0.05);
}

// A sounding voice taken for another note, or for the same note at another velocity,
// glides on: the signal never steps further than a steady note does.
TEST_F(SynthTest, RetriggeredAndStolenVoicesDoNotClick) {
    struct Case {
        const char* what;
        uint8_t voices;
        uint8_t note, velocity;
    };
    for (Case c : {Case{"the same note, much softer", 1, 60, 1},
                   Case{"a seventeenth note, lower", 16, 50, 127}}) {
        SCOPED_TRACE(c.what);
        SetUp();  // a fresh synth for each case
        pureTone();
        setParam(*unit, "Velocity", 100);
        for (uint8_t n = 0; n < c.voices; ++n) send(0x90, 60 + n, 127);
        Stereo steady = play(9600);
        const float normal = largestStep(steady.left, 4800, 9600);
        send(0x90, c.note, c.velocity, 0);
        Stereo after = play(4800);
        Stereo joined = steady;
        joined.append(after);
        EXPECT_LE(largestStep(joined.left, 9500, 10000), normal * 1.2f);
        EXPECT_EQ(synth->activeVoices(), c.voices);
    }
}

TEST_F(SynthTest, OffsetsBeyondTheBlockLandOnItsLastFrame) {
    send(0x90, 60, 127, 100000);
    Stereo out = play(256);
    EXPECT_EQ(peak(out.left, 0, 255), 0.0f);
    EXPECT_EQ(synth->activeVoices(), 1u);
}

TEST_F(SynthTest, NoteOffAndZeroVelocityNoteOnRelease) {
    for (uint8_t status : {0x80, 0x90}) {
        SCOPED_TRACE(status);
        send(0x90, 64, 100);
        play(4800);
        send(status, 64, 0);
        Stereo tail = play(48000);
        EXPECT_GT(peak(tail.left, 0, 480), 0.01f) << "the release fades, it does not cut";
        EXPECT_EQ(synth->activeVoices(), 0u);
        EXPECT_EQ(peak(tail.left, 47000), 0.0f);
    }
}

TEST_F(SynthTest, SustainPedalHoldsReleasedNotesUntilLifted) {
    send(0xB0, 64, 127);
    send(0x90, 60, 100);
    play(4800);
    send(0x80, 60, 0);
    Stereo held = play(48000);
    EXPECT_EQ(synth->activeVoices(), 1u);
    EXPECT_GT(rms(held.left, 40000), 0.01);
    send(0xB0, 64, 0);
    play(48000);
    EXPECT_EQ(synth->activeVoices(), 0u);
}

TEST_F(SynthTest, AllNotesOffReleasesEvenHeldNotes) {
    send(0xB0, 64, 127);
    for (uint8_t n : {60, 64, 67}) send(0x90, n, 100);
    play(4800);
    send(0xB0, 123, 0);
    Stereo tail = play(48000);
    EXPECT_GT(peak(tail.left, 0, 480), 0.01f);
    EXPECT_EQ(synth->activeVoices(), 0u);
}

TEST_F(SynthTest, AllSoundOffSilencesWithinAFewMilliseconds) {
    setParam(*unit, "Release", 10000);
    for (uint8_t n : {60, 64, 67}) send(0x90, n, 127);
    Stereo before = play(4800);
    send(0xB0, 120, 0);
    Stereo after = play(480);
    EXPECT_EQ(synth->activeVoices(), 0u);
    EXPECT_EQ(peak(after.left, 240), 0.0f) << "silent after 5 ms";
    // The fade is short, not a cut: no step larger than the running signal makes.
    Stereo joined = before;
    joined.append(after);
    EXPECT_LE(largestStep(joined.left, 4800, 5100), largestStep(before.left, 2400, 4800) * 1.5f);
}

TEST_F(SynthTest, PitchBendMovesThePitchTwoSemitonesEachWay) {
    pureTone();
    send(0x90, 69, 100);
    Stereo centre = play(48000);
    EXPECT_NEAR(frequency(centre.left, 4800), 440.0, 1.0);
    struct Bend { uint8_t lsb, msb; double semitones; };
    for (Bend b : {Bend{0x7F, 0x7F, 2.0 * 8191 / 8192}, Bend{0, 0, -2.0}, Bend{0, 0x40, 0.0}}) {
        send(0xE0, b.lsb, b.msb);
        Stereo bent = play(48000);
        EXPECT_NEAR(frequency(bent.left, 4800), 440.0 * std::exp2(b.semitones / 12), 1.0) << b.semitones;
    }
}

TEST_F(SynthTest, ParameterChangesGlideInsteadOfStepping) {
    pureTone();
    send(0x90, 57, 127);
    Stereo steady = play(9600);
    const float normal = largestStep(steady.left, 4800, 9600);
    setParam(*unit, "Volume", -60);
    setParam(*unit, "Cutoff", 200);
    setParam(*unit, "Detune", 50);
    Stereo changed = play(9600);
    Stereo joined = steady;
    joined.append(changed);
    EXPECT_LE(largestStep(joined.left, 9500, 9700), normal * 1.2f);
    EXPECT_LT(peak(changed.left, 4800), 0.01f);
}

// A bright saw high up: energy that is not at a harmonic of the note is aliasing.
TEST_F(SynthTest, HighNotesStayFreeOfAudibleAliasing) {
    setParam(*unit, "Detune", 0);
    setParam(*unit, "Cutoff", 20000);
    setParam(*unit, "Filter Envelope", 0);
    send(0x90, 100, 127);  // 2637 Hz
    Stereo out = play(48000 + 4800);
    const std::vector<float> x(out.left.begin() + 4800, out.left.end());
    const double f0 = 440.0 * std::exp2((100 - 69) / 12.0);
    auto power = [&](double f) {
        double re = 0, im = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(x.size()));  // Hann
            re += w * x[i] * std::cos(2 * M_PI * f * double(i) / testRate);
            im += w * x[i] * std::sin(2 * M_PI * f * double(i) / testRate);
        }
        return re * re + im * im;
    };
    const double fundamental = power(f0);
    // The first alias of each harmonic between 24 kHz and 48 kHz folds below 24 kHz.
    // Those in the range where hearing is keen must sit far below the fundamental;
    // the ones higher up, masked by the note's own harmonics, a little less far.
    for (int h = 10; h <= 18; ++h) {
        const double alias = testRate - h * f0;
        if (alias < 200 || alias > 16000) continue;
        const double level = 10 * std::log10(power(alias) / fundamental);
        EXPECT_LT(level, alias < 12000 ? -45.0 : -38.0) << "harmonic " << h << " folded to " << alias << " Hz";
    }
}

TEST_F(SynthTest, TheDefaultSoundPlaysAtAnInstrumentsLevel) {
    // One note of the test sequence peaks where other instruments' notes do (about
    // -9 dBFS, so -15 dBFS at the master through a track's default fader); a
    // four-note chord stays near full scale.
    auto peakDb = [](const Stereo& out) {
        float peak = 0;
        for (const auto* channel : {&out.left, &out.right})
            for (float x : *channel) peak = std::max(peak, std::fabs(x));
        return 20 * std::log10(peak);
    };
    send(0x90, 60, 96);
    const double note = peakDb(play(12000));
    send(0x80, 60, 0);
    play(48000);
    for (uint8_t n : {60, 64, 67, 72}) send(0x90, n, 96);
    const double chord = peakDb(play(12000));
    EXPECT_GT(note, -12.0);
    EXPECT_LT(note, -6.0);
    EXPECT_LT(chord, 3.0);
}

}  // namespace
}  // namespace tb::test
