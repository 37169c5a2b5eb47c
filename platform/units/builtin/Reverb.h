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

    static constexpr int combCount = 8;
    static constexpr int allpassCount = 4;
    // Frames per stretch: no longer than the shortest delay, so within a stretch every
    // read comes before the write that would replace it.
    static constexpr uint32_t longestStretch = 192;
    // Room for a tile of four from any frame of a stretch.
    static constexpr uint32_t paddedStretch = longestStretch + 3;

private:
    struct Line {
        std::vector<float> buffer;
        uint32_t index = 0;
    };

    void prepareProcessing(double rate, uint32_t maximumFrames) override;
    void process(const float* const in[2], float* const out[2], uint32_t frames,
                 const TimeStamp& time) override;
    void stretch(const float* const in[2], float* const out[2], uint32_t from, uint32_t count);
    static void diffuse(Line* allpasses, float* samples, uint32_t count);
    void combStretch(const float* input, const float* feedback, const float* damp,
                     float rooms[2][paddedStretch], uint32_t count);

    Line combs_[2 * combCount];  // the left channel's eight, then the right's
    float stores_[2 * combCount] = {};  // the combs' damping filters
    Line allpasses_[2][allpassCount];
    uint32_t stretch_ = longestStretch;
    Smoothed feedback_, damp_, width_, mix_;
};

}  // namespace tb::platform::builtin
