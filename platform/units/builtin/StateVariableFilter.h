#pragma once
// A topology-preserving-transform state-variable filter: stable under fast cutoff
// modulation, which matters for envelope sweeps and smoothed parameter changes.
#include <algorithm>
#include <cmath>
#include <numbers>

namespace tb::platform::builtin {

struct FilterOutputs {
    float low, band, high;
};

class StateVariableFilter {
public:
    // damping = 1/Q; cutoff is clamped below Nyquist.
    void setCoefficients(float cutoff, float damping, double rate) {
        // Settings that hold still cost no tangent.
        if (cutoff == cutoff_ && damping == k_ && rate == rate_) return;
        cutoff_ = cutoff;
        rate_ = rate;
        float f = std::clamp(cutoff, 10.0f, float(rate * 0.49));
        g_ = std::tan(float(std::numbers::pi * f / rate));
        k_ = damping;
        a1_ = 1.0f / (1.0f + g_ * (g_ + k_));
    }
    FilterOutputs process(float x) {
        float v3 = x - ic2_;
        float v1 = a1_ * (ic1_ + g_ * v3);
        float v2 = ic2_ + g_ * v1;
        ic1_ = 2.0f * v1 - ic1_;
        ic2_ = 2.0f * v2 - ic2_;
        return {v2, v1, x - k_ * v1 - v2};
    }
    void reset() { ic1_ = ic2_ = 0; }
    float damping() const { return k_; }

private:
    float g_ = 0, k_ = 2, a1_ = 1;
    float cutoff_ = NAN;  // of the coefficients above; none yet
    double rate_ = 0;
    float ic1_ = 0, ic2_ = 0;
};

}  // namespace tb::platform::builtin
