#include "platform/units/builtin/Reverb.h"

#include <algorithm>

namespace tb::platform::builtin {

namespace {

constexpr ParameterSpec specs[] = {
    {"Size", 0, 100, 50, "%"},
    {"Damping", 0, 100, 50, "%"},
    {"Width", 0, 100, 100, "%"},
    {"Mix", 0, 100, 25, "%"},
};

// Mutually prime lengths in frames at 44.1 kHz; the right channel's are a little longer.
constexpr uint32_t combLengths[] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr uint32_t allpassLengths[] = {556, 441, 341, 225};
constexpr uint32_t stereoSpread = 23;
constexpr float inputGain = 0.015f;
constexpr float wetGain = 3.0f;

}  // namespace

Reverb::Reverb() : BuiltinUnit("Tonebench: Reverb", 1, specs) {}

float Reverb::Comb::process(float x, float feedback, float damp) {
    float y = buffer[index];
    store = y * (1.0f - damp) + store * damp;
    buffer[index] = x + store * feedback;
    if (++index == buffer.size()) index = 0;
    return y;
}

float Reverb::Allpass::process(float x) {
    float delayed = buffer[index];
    buffer[index] = x + delayed * 0.5f;
    if (++index == buffer.size()) index = 0;
    return delayed - x;
}

void Reverb::prepareProcessing(double rate, uint32_t) {
    const double scale = rate / 44100.0;
    for (int c = 0; c < 2; ++c) {
        const uint32_t spread = c * stereoSpread;
        for (int i = 0; i < combCount; ++i) {
            combs_[c][i] = Comb{};
            combs_[c][i].buffer.assign(std::max<uint32_t>(1, uint32_t((combLengths[i] + spread) * scale)), 0.0f);
        }
        for (int i = 0; i < allpassCount; ++i) {
            allpasses_[c][i] = Allpass{};
            allpasses_[c][i].buffer.assign(std::max<uint32_t>(1, uint32_t((allpassLengths[i] + spread) * scale)), 0.0f);
        }
    }
    for (Smoothed* s : {&feedback_, &damp_, &width_, &mix_})
        s->setCoefficient(smoothingCoefficient(0.05, rate));
}

void Reverb::process(const float* const in[2], float* const out[2], uint32_t frames,
                     const TimeStamp&) {
    feedback_.setTarget(0.7f + 0.28f * value(size) * 0.01f);
    damp_.setTarget(0.4f * value(damping) * 0.01f);
    width_.setTarget(value(width) * 0.01f);
    mix_.setTarget(value(mix) * 0.01f);
    for (uint32_t i = 0; i < frames; ++i) {
        const float feedback = feedback_.next(), damp = damp_.next(), width = width_.next();
        const float wet = mix_.next();
        const float x = (in[0][i] + in[1][i]) * inputGain;
        float room[2];
        for (int c = 0; c < 2; ++c) {
            float sum = 0;
            for (auto& comb : combs_[c]) sum += comb.process(x, feedback, damp);
            for (auto& allpass : allpasses_[c]) sum = allpass.process(sum);
            room[c] = sum * wetGain;
        }
        const float direct = 0.5f + 0.5f * width, cross = 0.5f - 0.5f * width;
        const float l = in[0][i], r = in[1][i];
        out[0][i] = l * (1.0f - wet) + wet * (room[0] * direct + room[1] * cross);
        out[1][i] = r * (1.0f - wet) + wet * (room[1] * direct + room[0] * cross);
    }
}

}  // namespace tb::platform::builtin
