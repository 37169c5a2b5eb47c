#pragma once
// "Tonebench: Compressor": a stereo-linked peak compressor with a soft knee.
#include "platform/units/builtin/BuiltinUnit.h"
#include "platform/units/builtin/Smoothing.h"

namespace tb::platform::builtin {

class Compressor final : public BuiltinUnit {
public:
    enum Param : uint32_t { threshold, ratio, attack, release, makeup };
    static constexpr float kneeDecibels = 6.0f;

    Compressor();

    // The gain change in dB the compressor aims for at a level of `level` dB.
    static float reduction(float level, float threshold, float ratio);

private:
    void prepareProcessing(double rate, uint32_t maximumFrames) override;
    void process(const float* const in[2], float* const out[2], uint32_t frames,
                 const TimeStamp& time) override;
    static constexpr uint32_t longestStretch = 64;
    void stretch(const float* const in[2], float* const out[2], uint32_t from, uint32_t count,
                 float attackCoefficient, float releaseCoefficient);

    double rate_ = 48000;
    float reductionDecibels_ = 0;  // the smoothed gain change, <= 0
    Smoothed threshold_, ratio_, makeup_;
};

}  // namespace tb::platform::builtin
