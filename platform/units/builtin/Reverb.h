#pragma once
// "Tonebench: Reverb": a stereo room of parallel damped comb filters into series
// all-pass diffusers, the two channels slightly apart for width.
#include <vector>

#include "platform/units/builtin/BuiltinUnit.h"
#include "platform/units/builtin/Smoothing.h"

namespace tb::platform::builtin {

class Reverb final : public BuiltinUnit {
public:
    enum Param : uint32_t { size, damping, width, mix };

    Reverb();

private:
    struct Comb {
        std::vector<float> buffer;
        uint32_t index = 0;
        float store = 0;
        float process(float x, float feedback, float damp);
    };
    struct Allpass {
        std::vector<float> buffer;
        uint32_t index = 0;
        float process(float x);
    };
    static constexpr int combCount = 8;
    static constexpr int allpassCount = 4;

    void prepareProcessing(double rate, uint32_t maximumFrames) override;
    void process(const float* const in[2], float* const out[2], uint32_t frames,
                 const TimeStamp& time) override;

    Comb combs_[2][combCount];
    Allpass allpasses_[2][allpassCount];
    Smoothed feedback_, damp_, width_, mix_;
};

}  // namespace tb::platform::builtin
