/*
 * Declares a stereo unit that smooths its two channel gains and its side scaling.
 */
#pragma once
// "Tonebench: Gain": level, balance and stereo width.
#include "platform/units/builtin/BuiltinUnit.h"
#include "platform/units/builtin/Smoothing.h"

namespace tb::platform::builtin {

class Gain final : public BuiltinUnit {
public:
    enum Param : uint32_t { gain, pan, width };

    Gain();

private:
    void prepareProcessing(double rate, uint32_t maximumFrames) override;
    void process(const float* const in[2], float* const out[2], uint32_t frames,
                 const TimeStamp& time) override;

    // Linear factors: left_ and right_ already combine level and balance; the target of width_ is
    // the percentage over 100.
    Smoothed left_, right_, width_;
};

}  // namespace tb::platform::builtin
