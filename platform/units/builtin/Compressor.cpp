#include "platform/units/builtin/Compressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/units/WideVectors.h"
#include "platform/units/builtin/VectorExponentials.h"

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

#pragma GCC diagnostic ignored "-Wpsabi"
// Always inlined, so that their vector arguments never cross a call.
[[gnu::always_inline]] inline Floats load(const float* p) {
    Floats v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store(float* p, Floats v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline Floats magnitude(Floats x) { return x < 0 ? -x : x; }
[[gnu::always_inline]] inline Floats larger(Floats a, Floats b) { return a < b ? b : a; }  // as std::max

// The gain change in dB for a level `over` dB above the threshold, with `slope`
// 1/ratio - 1: none below the knee, the ratio's above it, a parabola between. For
// single values and vectors alike, so both give the same results.
template <class T>
[[gnu::always_inline]] inline T kneeReduction(T over, T slope) {
    constexpr float knee = Compressor::kneeDecibels;
    const T k = over + 0.5f * knee;
    const T soft = slope * k * k / (2.0f * knee);
    const T hard = slope * over;
    return over <= -0.5f * knee ? T{} + 0.0f : over >= 0.5f * knee ? hard : soft;
}

}  // namespace

Compressor::Compressor() : BuiltinUnit("Tonebench: Compressor", 1, specs) {}

float Compressor::reduction(float level, float threshold, float ratio) {
    return kneeReduction(level - threshold, 1.0f / ratio - 1.0f);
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
    for (uint32_t pos = 0; pos < frames; pos += longestStretch)
        stretch(in, out, pos, std::min(longestStretch, frames - pos), attackCoefficient, releaseCoefficient);
}

// In three passes: the levels and the gain changes they aim for, a vector at a time; the
// smoothing of the gain change, frame by frame; the gains, a vector at a time.
TONEBENCH_WIDE_VECTORS
void Compressor::stretch(const float* const in[2], float* const out[2], uint32_t from, uint32_t count,
                         float attackCoefficient, float releaseCoefficient) {
    static_assert(longestStretch % floatLanes == 0);
    const uint32_t vectors = (count + floatLanes - 1) / floatLanes;
    // The input, then the output; past the end of a short stretch, silence.
    float left[longestStretch], right[longestStretch];
    std::fill(std::copy(in[0] + from, in[0] + from + count, left), left + longestStretch, 0.0f);
    std::fill(std::copy(in[1] + from, in[1] + from + count, right), right + longestStretch, 0.0f);
    float thresholds[longestStretch], ratios[longestStretch], makeups[longestStretch], targets[longestStretch];
    threshold_.fill(thresholds, count);
    ratio_.fill(ratios, count);
    makeup_.fill(makeups, count);
    std::fill(thresholds + count, thresholds + longestStretch, 0.0f);
    std::fill(ratios + count, ratios + longestStretch, 1.0f);
    std::fill(makeups + count, makeups + longestStretch, 0.0f);

    for (uint32_t v = 0; v < vectors; ++v) {
        const uint32_t i = v * floatLanes;
        const Floats peak = larger(magnitude(load(left + i)), magnitude(load(right + i)));
        const Floats level = peak > 1e-6f ? octavesToDecibels * log2Of(peak) : Floats{} + floorDecibels;
        store(targets + i, kneeReduction(level - load(thresholds + i), 1.0f / load(ratios + i) - 1.0f));
    }
    // The gain change in octaves, in the makeups' place.
    float reduction = reductionDecibels_;
    for (uint32_t i = 0; i < count; ++i) {
        const float coefficient = targets[i] < reduction ? attackCoefficient : releaseCoefficient;
        reduction += (targets[i] - reduction) * coefficient;
        makeups[i] = (reduction + makeups[i]) * decibelsToOctaves;
    }
    reductionDecibels_ = reduction;
    for (uint32_t v = 0; v < vectors; ++v) {
        const uint32_t i = v * floatLanes;
        const Floats gain = exp2Of(load(makeups + i));
        store(left + i, load(left + i) * gain);
        store(right + i, load(right + i) * gain);
    }
    std::copy(left, left + count, out[0] + from);
    std::copy(right, right + count, out[1] + from);
}

}  // namespace tb::platform::builtin
