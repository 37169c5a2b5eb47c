/*
 * Runs stereo audio through a low cut, a high cut and a peaking band in series, in stretches of at
 * most 16 frames. Each block turns the parameters into smoothing targets; each stretch then steps
 * the smoothers once and recomputes the coefficients both channels use. The filters carry their
 * state from block to block until preparation resets them.
 */
#include "platform/units/builtin/FilterEq.h"

#include <algorithm>
#include <cmath>

namespace tb::platform::builtin {

namespace {

constexpr ParameterSpec specs[] = {
    {"Low Cut", 20, 2000, 20, "Hz"},
    {"High Cut", 1000, 20000, 20000, "Hz"},
    {"Peak Frequency", 50, 12000, 1000, "Hz"},
    {"Peak Gain", -18, 18, 0, "dB"},
    {"Peak Q", 0.3f, 8, 0.7f, ""},
};

constexpr uint32_t controlStride = 16;
constexpr float butterworthDamping = 1.41421356f;

}  // namespace

FilterEq::FilterEq() : BuiltinUnit("Tonebench: Filter", 1, specs) {}

void FilterEq::prepareProcessing(double rate, uint32_t) {
    rate_ = rate;
    for (int c = 0; c < 2; ++c) {
        lowCut_[c].reset();
        highCut_[c].reset();
        peak_[c].reset();
    }
    // The smoothers step once per stretch, not per frame, so their rate is divided by the stride:
    // at 48000 Hz they step 3000 times a second and cover 0.02 s in 60 steps.
    for (Smoothed* s : {&logLowCut_, &logHighCut_, &logPeak_, &peakDecibels_, &logQ_})
        s->setCoefficient(smoothingCoefficient(0.02, rate / controlStride));
}

void FilterEq::updateCoefficients() {
    const float low = lowHz_(logLowCut_.next()), high = highHz_(logHighCut_.next());
    const float peak = peakHz_(logPeak_.next()), q = q_(logQ_.next());
    const float a = sqrtGain_(0.5f * peakDecibels_.next() * decibelsToOctaves);  // sqrt of the gain
    const float damping = 1.0f / (q * a);
    // At 0 dB a is 1 and the band adds nothing; a cut makes the mix negative. For 18 dB and a Q of
    // 0.7, a is about 2.82, damping 0.507 and the mix 3.52.
    peakMix_ = damping * (a * a - 1.0f);
    for (int c = 0; c < 2; ++c) {
        lowCut_[c].setCoefficients(low, butterworthDamping, rate_);
        highCut_[c].setCoefficients(high, butterworthDamping, rate_);
        peak_[c].setCoefficients(peak, damping, rate_);
    }
}

void FilterEq::process(const float* const in[2], float* const out[2], uint32_t frames,
                       const TimeStamp&) {
    logLowCut_.setTarget(std::log2(value(lowCut)));
    logHighCut_.setTarget(std::log2(value(highCut)));
    logPeak_.setTarget(std::log2(value(peakFrequency)));
    peakDecibels_.setTarget(value(peakGain));
    logQ_.setTarget(std::log2(value(peakQ)));
    for (uint32_t pos = 0; pos < frames; pos += controlStride) {
        // The band's share is an output gain: it glides frame by frame, not in steps.
        const uint32_t end = std::min(frames, pos + controlStride);
        const float fromMix = peakMix_;
        updateCoefficients();
        // The last stretch may be shorter: 40 frames end with one of 8, and the ramp still arrives
        // at peakMix_.
        const float mixStep = (peakMix_ - fromMix) / float(end - pos);
        for (int c = 0; c < 2; ++c) {
            float mix = fromMix;
            for (uint32_t i = pos; i < end; ++i) {
                mix += mixStep;
                float x = lowCut_[c].process(in[c][i]).high;
                x = highCut_[c].process(x).low;
                out[c][i] = x + mix * peak_[c].process(x).band;
            }
        }
    }
}

}  // namespace tb::platform::builtin
