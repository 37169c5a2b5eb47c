#pragma once
// One-pole smoothing of control values, so parameter changes glide instead of stepping.
#include <cmath>

namespace tb::platform::builtin {

// The per-step coefficient that covers about 99% of a change in `seconds` when
// stepped `rate` times per second.
inline float smoothingCoefficient(double seconds, double rate) {
    if (seconds <= 0 || rate <= 0) return 1.0f;
    return float(1.0 - std::exp(-4.6 / (seconds * rate)));
}

// The first target after setCoefficient is taken at once, so a freshly prepared unit
// starts at its parameter values instead of gliding from zero.
class Smoothed {
public:
    void setCoefficient(float c) {
        coefficient_ = c;
        primed_ = false;
    }
    void setTarget(float target) {
        target_ = target;
        if (!primed_) value_ = target;
        primed_ = true;
    }
    float next() { return value_ += (target_ - value_) * coefficient_; }
    float value() const { return value_; }
    float target() const { return target_; }

private:
    float value_ = 0;
    float target_ = 0;
    float coefficient_ = 1;
    bool primed_ = false;
};

inline float decibelsToGain(float db) { return std::exp2(db * 0.166096404f); }  // 10^(db/20)
inline float gainToDecibels(float gain) { return 6.02059991f * std::log2(gain); }

}  // namespace tb::platform::builtin
