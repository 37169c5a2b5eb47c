/*
 * Applies level, balance and stereo width by splitting each frame into mid and side, scaling the
 * side and recombining, with factors that glide frame by frame.
 */
#include "platform/units/builtin/Gain.h"

#include <algorithm>

namespace tb::platform::builtin {

namespace {

constexpr ParameterSpec specs[] = {
    {"Gain", -60, 24, 0, "dB"},
    {"Pan", -100, 100, 0, "%"},
    {"Width", 0, 200, 100, "%"},  // 0 mono, 100 unchanged, 200 twice the side signal
};

}  // namespace

Gain::Gain() : BuiltinUnit("Tonebench: Gain", 1, specs) {}

void Gain::prepareProcessing(double rate, uint32_t) {
    for (Smoothed* s : {&left_, &right_, &width_}) s->setCoefficient(smoothingCoefficient(0.02, rate));
}

void Gain::process(const float* const in[2], float* const out[2], uint32_t frames,
                   const TimeStamp&) {
    // Balance: panning one way lowers only the other channel.
    const float level = decibelsToGain(value(gain)), p = value(pan) * 0.01f;
    // Pan 50 gives p = 0.5: the left target is half the level, while the right keeps all of it.
    left_.setTarget(level * (1.0f - std::max(p, 0.0f)));
    right_.setTarget(level * (1.0f - std::max(-p, 0.0f)));
    width_.setTarget(value(width) * 0.01f);
    for (uint32_t i = 0; i < frames; ++i) {
        // Both inputs are read before either output is written, so the output may share the
        // input's memory.
        const float mid = 0.5f * (in[0][i] + in[1][i]);
        const float side = 0.5f * (in[0][i] - in[1][i]) * width_.next();
        out[0][i] = (mid + side) * left_.next();
        out[1][i] = (mid - side) * right_.next();
    }
}

}  // namespace tb::platform::builtin
