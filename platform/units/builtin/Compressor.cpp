#include "platform/units/builtin/Compressor.h"

#include <algorithm>
#include <cmath>

namespace tb::platform::builtin {

namespace {

constexpr ParameterSpec specs[] = {
    {"Threshold", -60, 0, -18, "dB"},
    {"Ratio", 1, 20, 4, ""},
    {"Attack", 0.1f, 100, 10, "ms"},
    {"Release", 10, 2000, 150, "ms"},
    {"Makeup", 0, 24, 0, "dB"},
};

constexpr float floorDecibels = -120.0f;

}  // namespace

Compressor::Compressor() : BuiltinUnit("Tonebench: Compressor", 1, specs) {}

float Compressor::reduction(float level, float threshold, float ratio) {
    const float over = level - threshold;
    const float slope = 1.0f / ratio - 1.0f;
    if (over <= -0.5f * kneeDecibels) return 0;
    if (over >= 0.5f * kneeDecibels) return slope * over;
    const float k = over + 0.5f * kneeDecibels;
    return slope * k * k / (2.0f * kneeDecibels);
}

void Compressor::prepareProcessing(double rate, uint32_t) {
    rate_ = rate;
    reductionDecibels_ = 0;
    for (Smoothed* s : {&threshold_, &ratio_, &makeup_})
        s->setCoefficient(smoothingCoefficient(0.02, rate));
}

void Compressor::process(const float* const in[2], float* const out[2], uint32_t frames,
                         const TimeStamp&) {
    threshold_.setTarget(value(threshold));
    ratio_.setTarget(value(ratio));
    makeup_.setTarget(value(makeup));
    const float attackCoefficient = smoothingCoefficient(value(attack) * 0.001, rate_);
    const float releaseCoefficient = smoothingCoefficient(value(release) * 0.001, rate_);
    // Stretches with the smoothed settings laid out ahead; a gain change that repeats
    // (a steady one, or none at all) reuses its factor instead of recomputing it.
    constexpr uint32_t stretch = 64;
    float thresholds[stretch], ratios[stretch], makeups[stretch];
    float reduction = reductionDecibels_;
    float lastDecibels = 0, lastGain = 1;  // 0 dB is a factor of 1
    for (uint32_t pos = 0; pos < frames; pos += stretch) {
        const uint32_t count = std::min(stretch, frames - pos);
        threshold_.fill(thresholds, count);
        ratio_.fill(ratios, count);
        makeup_.fill(makeups, count);
        for (uint32_t i = 0; i < count; ++i) {
            const float l = in[0][pos + i], r = in[1][pos + i];
            const float peak = std::max(std::fabs(l), std::fabs(r));
            const float level = peak > 1e-6f ? gainToDecibels(peak) : floorDecibels;
            const float target = Compressor::reduction(level, thresholds[i], ratios[i]);
            const float coefficient = target < reduction ? attackCoefficient : releaseCoefficient;
            reduction += (target - reduction) * coefficient;
            const float decibels = reduction + makeups[i];
            if (decibels != lastDecibels) {
                lastDecibels = decibels;
                lastGain = decibelsToGain(decibels);
            }
            out[0][pos + i] = l * lastGain;
            out[1][pos + i] = r * lastGain;
        }
    }
    reductionDecibels_ = reduction;
}

}  // namespace tb::platform::builtin
