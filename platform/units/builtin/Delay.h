#pragma once
// "Tonebench: Delay": a stereo echo whose time is a note division of the host tempo.
#include "platform/units/builtin/BuiltinUnit.h"
#include "platform/units/builtin/DelayLine.h"
#include "platform/units/builtin/Smoothing.h"

namespace tb::platform::builtin {

class Delay final : public BuiltinUnit {
public:
    enum Param : uint32_t { division, feedback, tone, mix };
    static constexpr double fallbackTempo = 120.0;

    Delay();

    // The note length in beats for a value of the Division parameter.
    static double beatsForDivision(float division);

private:
    void prepareProcessing(double rate, uint32_t maximumFrames) override;
    void process(const float* const in[2], float* const out[2], uint32_t frames,
                 const TimeStamp& time) override;
    double tempo() const;
    float targetDelay() const;

    double rate_ = 48000;
    DelayLine lines_[2];
    float toneState_[2] = {0, 0};
    // A new delay time fades in from a second read position, so tempo changes neither
    // click nor bend the pitch of what is echoing.
    float delay_ = 0, nextDelay_ = 0, fade_ = 0, fadeStep_ = 0;
    bool fading_ = false, primed_ = false;
    Smoothed feedback_, toneCoefficient_, mix_;
};

}  // namespace tb::platform::builtin
