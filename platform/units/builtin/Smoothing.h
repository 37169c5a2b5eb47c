#pragma once
// One-pole smoothing of control values, so parameter changes glide instead of stepping.
#include <algorithm>
#include <cmath>
#include <cstdint>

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
    // Whether next() would return the current value: then it does so for good, until
    // the target changes, and a block may use the value as a constant.
    bool steady() const { return value_ + (target_ - value_) * coefficient_ == value_; }
    // The next `count` values; a steady value is copied instead of stepped.
    void fill(float* to, uint32_t count) {
        if (steady()) {
            std::fill(to, to + count, value_);
            return;
        }
        for (uint32_t i = 0; i < count; ++i) to[i] = next();
    }
    float value() const { return value_; }
    float target() const { return target_; }

private:
    float value_ = 0;
    float target_ = 0;
    float coefficient_ = 1;
    bool primed_ = false;
};

// 2 to the power of x, remembering the last answer: controls that hold still cost no
// exponential. Not to be shared between threads.
class Exp2 {
public:
    float operator()(float x) {
        if (!(x == in_)) {  // also true at first, while in_ is NaN
            in_ = x;
            out_ = std::exp2(x);
        }
        return out_;
    }

private:
    float in_ = NAN, out_ = 1;
};

constexpr float decibelsToOctaves = 0.166096404f;  // log2(10) / 20
constexpr float octavesToDecibels = 6.02059991f;   // 20 / log2(10)
inline float decibelsToGain(float db) { return std::exp2(db * decibelsToOctaves); }  // 10^(db/20)

}  // namespace tb::platform::builtin
