#pragma once
// "Tonebench: Filter": low cut, high cut and one peaking band.
#include "platform/units/builtin/BuiltinUnit.h"
#include "platform/units/builtin/Smoothing.h"
#include "platform/units/builtin/StateVariableFilter.h"

namespace tb::platform::builtin {

class FilterEq final : public BuiltinUnit {
public:
    enum Param : uint32_t { lowCut, highCut, peakFrequency, peakGain, peakQ };

    FilterEq();

private:
    void prepareProcessing(double rate, uint32_t maximumFrames) override;
    void process(const float* const in[2], float* const out[2], uint32_t frames,
                 const TimeStamp& time) override;
    void updateCoefficients();

    double rate_ = 48000;
    StateVariableFilter lowCut_[2], highCut_[2], peak_[2];
    float peakMix_ = 0;  // how much of the band output is added for the peak's gain
    // Frequencies glide in octaves; stepped once per stretch of frames.
    Smoothed logLowCut_, logHighCut_, logPeak_, peakDecibels_, logQ_;
    Exp2 lowHz_, highHz_, peakHz_, q_, sqrtGain_;
};

}  // namespace tb::platform::builtin
