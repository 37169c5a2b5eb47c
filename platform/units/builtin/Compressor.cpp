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
    for (uint32_t i = 0; i < frames; ++i) {
        const float l = in[0][i], r = in[1][i];
        const float peak = std::max(std::fabs(l), std::fabs(r));
        const float level = peak > 1e-6f ? gainToDecibels(peak) : floorDecibels;
        const float target = reduction(level, threshold_.next(), ratio_.next());
        const float coefficient = target < reductionDecibels_ ? attackCoefficient : releaseCoefficient;
        reductionDecibels_ += (target - reductionDecibels_) * coefficient;
        const float gain = decibelsToGain(reductionDecibels_ + makeup_.next());
        out[0][i] = l * gain;
        out[1][i] = r * gain;
    }
}

}  // namespace tb::platform::builtin
