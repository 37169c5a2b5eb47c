#pragma once
// The gain a strip's fader gives: its dB value as a linear factor, silence at the
// bottom of the scale (-60 dB) and when the strip is muted. Any thread.
#include <cmath>

namespace tb::engine {

constexpr float faderBottom = -60.0f;
constexpr float faderTop = 6.0f;

inline float faderGain(float decibels, bool muted) {
    return (muted || decibels <= faderBottom) ? 0.0f : std::pow(10.0f, decibels / 20.0f);
}

}  // namespace tb::engine
