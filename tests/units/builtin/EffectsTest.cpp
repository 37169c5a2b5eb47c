// What each effect does to a known input: the delay's tempo-synced echo, the
// reverb's tail, the filter's bands, the compressor's gain change and the gain.
#include <unistd.h>

#include <fstream>

#include "platform/units/builtin/Compressor.h"
#include "platform/units/builtin/Delay.h"
#include "units/builtin/BuiltinFixture.h"

namespace tb::test {
namespace {

struct Effect {
    std::shared_ptr<Unit> unit;
    TestInput input;

    Effect(const char* subtype, std::function<float(int, int64_t)> signal)
        : unit(instantiateBuiltin(code(subtype))) {
        input.signal = std::move(signal);
        prepareUnit(*unit);
        input.attach(*unit);
    }
    Stereo play(uint32_t frames) { return renderFor(*unit, frames, 256, &input); }
};

auto impulse = [](int, int64_t frame) { return frame == 0 ? 1.0f : 0.0f; };

double decibels(double ratio) { return 20 * std::log10(ratio); }

// The host's clock as the engine offers it, at a tempo the test sets.
void followTempo(Unit& unit, const double* tempo) {
    unit.setMusicalContextQuery([tempo](double* bpm, double* num, long* den, double* beat, long*, double*) {
        if (bpm) *bpm = *tempo;
        if (num) *num = 4;
        if (den) *den = 4;
        if (beat) *beat = 0;
        return true;
    });
}

TEST(Delay, EchoLandsOnTheNoteDivisionOfTheHostTempo) {
    struct Case { double tempo; float division; double beats; };
    for (Case c : {Case{90, 5, 0.5}, Case{150, 5, 0.5}, Case{128, 8, 1.0}, Case{100, 6, 0.75}}) {
        SCOPED_TRACE(c.tempo);
        Effect delay("dly1", impulse);
        double tempo = c.tempo;
        followTempo(*delay.unit, &tempo);
        setParam(*delay.unit, "Division", c.division);
        setParam(*delay.unit, "Mix", 100);
        setParam(*delay.unit, "Feedback", 0);
        Stereo out = delay.play(48000);
        const double expected = c.beats * 60.0 / c.tempo * testRate;
        EXPECT_NEAR(double(loudest(out.left)), expected, 1.0);
        EXPECT_NEAR(double(loudest(out.right)), expected, 1.0);
        EXPECT_GT(peak(out.left), 0.5f);
    }
    EXPECT_EQ(builtin::Delay::beatsForDivision(0), 0.125);
    EXPECT_EQ(builtin::Delay::beatsForDivision(11), 4.0);
}

TEST(Delay, WithoutAHostClockItCountsAtOneHundredTwentyBeatsPerMinute) {
    Effect delay("dly1", impulse);
    setParam(*delay.unit, "Mix", 100);
    setParam(*delay.unit, "Division", 8);  // a quarter note
    Stereo out = delay.play(48000);
    EXPECT_NEAR(double(loudest(out.left)), 0.5 * testRate, 1.0);
}

// Bytes of this process resident in memory.
int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Its 12-second lines are touched whole when the delay is prepared for playing, so that
// the render thread never faults; prepared for an offline render they fault in only as
// far as the render writes them. Either way the echoes are the same.
TEST(Delay, OfflineItsLinesAreZeroedOnlyAsFarAsTheRenderWrites) {
    auto noise = [](int c, int64_t f) { return float((f * 7919 + c * 104729) % 2001 - 1000) / 1000.0f; };
    constexpr int64_t lines = 2 * 4 * 1024 * 1024;  // two lines of 2^20 frames at 48 kHz
    Stereo outputs[2];
    for (bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "playing");
        auto unit = instantiateBuiltin(code("dly1"));
        unit->setOffline(offline);
        configureBuses(*unit, testRate);
        const int64_t before = residentBytes();
        ASSERT_EQ(unit->initialize(), status::ok);
        const int64_t grown = residentBytes() - before;
        if (offline) EXPECT_LT(grown, lines / 8);
        else EXPECT_GE(grown, lines);
        setParam(*unit, "Division", 3);  // an eighth note: reads stay close behind the writes
        setParam(*unit, "Feedback", 60);
        TestInput input;
        input.signal = noise;
        input.attach(*unit);
        outputs[offline] = renderFor(*unit, 48000, 256, &input);
        if (offline) {
            EXPECT_LT(residentBytes() - before, lines) << "a second of writes faults in a part";
        }
    }
    EXPECT_EQ(outputs[0].left, outputs[1].left);
    EXPECT_EQ(outputs[0].right, outputs[1].right);
    EXPECT_GT(peak(outputs[1].left), 0.1f);
}

TEST(Delay, FeedbackRepeatsTheEcho) {
    Effect delay("dly1", impulse);
    setParam(*delay.unit, "Mix", 100);
    setParam(*delay.unit, "Feedback", 50);
    setParam(*delay.unit, "Division", 2);  // a sixteenth at 120: 6000 frames
    Stereo out = delay.play(24000);
    EXPECT_GT(peak(out.left, 11900, 12100), 0.2f);
    EXPECT_LT(peak(out.left, 11900, 12100), peak(out.left, 5900, 6100));
}

TEST(Delay, TempoChangesGlideWithoutClicks) {
    // 431 Hz: the jump from 24000 to 36000 frames of delay would land mid-cycle.
    Effect delay("dly1", sine(431));
    double tempo = 120;
    followTempo(*delay.unit, &tempo);
    setParam(*delay.unit, "Mix", 100);
    setParam(*delay.unit, "Division", 8);
    delay.play(48000);
    tempo = 80;
    Stereo out = delay.play(48000);
    // A 431 Hz sine of 0.5 moves at most 0.029 per frame; the glide bends its pitch a
    // little, a jump in the delay time would step far beyond that.
    EXPECT_LT(largestStep(out.left), 0.045f);
}

TEST(Reverb, ImpulseGrowsADecayingTailAndNoMixPassesDry) {
    Effect reverb("rvb1", impulse);
    setParam(*reverb.unit, "Mix", 100);
    Stereo out = reverb.play(96000);
    EXPECT_TRUE(allFinite(out));
    EXPECT_GT(rms(out.left, 4800, 24000), 1e-3);
    EXPECT_GT(rms(out.right, 4800, 24000), 1e-3);
    EXPECT_NE(out.left, out.right) << "the two sides differ for width";
    EXPECT_LT(rms(out.left, 72000, 96000), rms(out.left, 4800, 24000) * 0.5);

    Effect dry("rvb1", sine(330));
    setParam(*dry.unit, "Mix", 0);
    Stereo passed = dry.play(4800);
    for (size_t i = 0; i < passed.size(); ++i) ASSERT_NEAR(passed.left[i], sine(330)(0, int64_t(i)), 1e-6);
}

// Level change in dB of a sine through the filter with the given settings.
double filterGain(double frequency, std::initializer_list<std::pair<const char*, float>> settings) {
    Effect filter("flt1", sine(frequency));
    for (auto [name, value] : settings) setParam(*filter.unit, name, value);
    Stereo out = filter.play(24000);
    return decibels(rms(out.left, 12000) / (0.5 / std::sqrt(2.0)));
}

TEST(Filter, CutsAndBoostsWhereItIsSet) {
    EXPECT_NEAR(filterGain(1000, {}), 0.0, 0.3) << "flat by default";
    EXPECT_NEAR(filterGain(60, {}), 0.0, 0.5);
    EXPECT_LT(filterGain(100, {{"Low Cut", 1000}}), -30.0);
    EXPECT_NEAR(filterGain(1000, {{"Low Cut", 1000}}), -3.0, 0.5);
    EXPECT_LT(filterGain(8000, {{"High Cut", 1000}}), -30.0);
    EXPECT_NEAR(filterGain(1000, {{"Peak Gain", 12}}), 12.0, 0.3);
    EXPECT_NEAR(filterGain(2000, {{"Peak Frequency", 2000}, {"Peak Gain", -12}}), -12.0, 0.3);
    EXPECT_NEAR(filterGain(8000, {{"Peak Gain", 12}, {"Peak Q", 4}}), 0.0, 0.5);
}

TEST(Compressor, ReducesLoudSignalsByTheRatioAndLeavesQuietOnes) {
    auto level = [](float amplitude, std::initializer_list<std::pair<const char*, float>> settings) {
        Effect comp("cmp1", sine(200, amplitude));
        for (auto [name, value] : settings) setParam(*comp.unit, name, value);
        Stereo out = comp.play(48000);
        return decibels(peak(out.left, 24000) / amplitude);
    };
    // A peak of -1 dB is 19 dB over a -20 dB threshold; at 4:1 it comes out 14.25 dB
    // lower at the peaks, a little less as the gain recovers between them.
    const double squeezed = level(0.891f, {{"Threshold", -20}, {"Ratio", 4}});
    EXPECT_NEAR(squeezed, -14.25, 1.5);
    EXPECT_NEAR(level(0.891f, {{"Threshold", -20}, {"Ratio", 4}, {"Makeup", 6}}), squeezed + 6, 0.05);
    EXPECT_LT(level(0.891f, {{"Threshold", -20}, {"Ratio", 20}}), squeezed - 3);
    EXPECT_NEAR(level(0.01f, {{"Threshold", -20}, {"Ratio", 4}}), 0.0, 0.05);
    EXPECT_NEAR(level(0.891f, {{"Ratio", 1}}), 0.0, 0.05);
    EXPECT_EQ(builtin::Compressor::reduction(-30, -20, 4), 0.0f);
    EXPECT_FLOAT_EQ(builtin::Compressor::reduction(-10, -20, 4), -7.5f);
}

TEST(Gain, ScalesPansAndNarrows) {
    // A steady 0.5 on the left and -0.25 on the right, read once the controls settle.
    const struct {
        std::vector<std::pair<const char*, float>> settings;
        float left, right, tolerance;
    } cases[] = {
        {{}, 0.5f, -0.25f, 1e-5f},
        {{{"Gain", -6.0206f}}, 0.25f, -0.125f, 1e-4f},
        {{{"Pan", 100}}, 0.0f, -0.25f, 1e-5f},
        {{{"Width", 0}}, 0.125f, 0.125f, 1e-5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.empty() ? "defaults" : c.settings.front().first);
        Effect gain("gan1", [](int channel, int64_t) { return channel ? -0.25f : 0.5f; });
        for (auto [name, value] : c.settings) setParam(*gain.unit, name, value);
        Stereo out = gain.play(9600);
        EXPECT_NEAR(out.left.back(), c.left, c.tolerance);
        EXPECT_NEAR(out.right.back(), c.right, c.tolerance);
    }
}

TEST(Gain, ChangesGlideOverMilliseconds) {
    Effect gain("gan1", [](int, int64_t) { return 1.0f; });
    gain.play(4800);
    setParam(*gain.unit, "Gain", -60);
    Stereo out = gain.play(9600);
    EXPECT_LT(largestStep(out.left), 0.01f);
    EXPECT_NEAR(out.left.back(), 0.001f, 1e-4);
}

}  // namespace
}  // namespace tb::test
