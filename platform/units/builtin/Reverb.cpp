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

void Reverb::Line::diffuse(float* samples, uint32_t count) {
    const uint32_t size = uint32_t(buffer.size());
    // At most two runs: up to the buffer's end, then from its start.
    for (uint32_t done = 0; done < count;) {
        const uint32_t run = std::min(count - done, size - index);
        float* delayed = buffer.data() + index;
        float* x = samples + done;
        for (uint32_t i = 0; i < run; ++i) {
            const float d = delayed[i];
            delayed[i] = x[i] + d * 0.5f;
            x[i] = d - x[i];
        }
        done += run;
        index = index + run == size ? 0 : index + run;
    }
}

void Reverb::prepareProcessing(double rate, uint32_t) {
    const double scale = rate / 44100.0;
    auto prepared = [&](uint32_t length, uint32_t spread) {
        Line line;
        line.buffer.assign(std::max<uint32_t>(1, uint32_t((length + spread) * scale)), 0.0f);
        stretch_ = std::min(stretch_, uint32_t(line.buffer.size()));
        return line;
    };
    stretch_ = longestStretch;
    for (int c = 0; c < 2; ++c) {
        const uint32_t spread = c * stereoSpread;
        for (int i = 0; i < combCount; ++i) combs_[c * combCount + i] = prepared(combLengths[i], spread);
        for (int i = 0; i < allpassCount; ++i) allpasses_[c][i] = prepared(allpassLengths[i], spread);
    }
    std::fill(std::begin(stores_), std::end(stores_), 0.0f);
    for (Smoothed* s : {&feedback_, &damp_, &width_, &mix_})
        s->setCoefficient(smoothingCoefficient(0.05, rate));
}

void Reverb::process(const float* const in[2], float* const out[2], uint32_t frames,
                     const TimeStamp&) {
    feedback_.setTarget(0.7f + 0.28f * value(size) * 0.01f);
    damp_.setTarget(0.4f * value(damping) * 0.01f);
    width_.setTarget(value(width) * 0.01f);
    mix_.setTarget(value(mix) * 0.01f);
    for (uint32_t pos = 0; pos < frames; pos += stretch_)
        stretch(in, out, pos, std::min(stretch_, frames - pos));
}

// One channel's eight combs side by side, so that their filters' dependency chains
// overlap, in runs that no line wraps within.
void Reverb::combChannel(Line* combs, float* stores, const float* input, const float* feedback,
                         const float* damp, float* room, uint32_t count) {
    float s[combCount];
    std::copy(stores, stores + combCount, s);
    for (uint32_t done = 0; done < count;) {
        uint32_t run = count - done;
        float* lines[combCount];
        for (int k = 0; k < combCount; ++k) {
            run = std::min(run, uint32_t(combs[k].buffer.size()) - combs[k].index);
            lines[k] = combs[k].buffer.data() + combs[k].index;
        }
        for (uint32_t i = 0; i < run; ++i) {
            const uint32_t f = done + i;
            const float x = input[f], d = damp[f], fb = feedback[f];
            float sum = 0;
            for (int k = 0; k < combCount; ++k) {
                const float y = lines[k][i];
                s[k] = y * (1.0f - d) + s[k] * d;
                lines[k][i] = x + s[k] * fb;
                sum += y;
            }
            room[f] = sum;
        }
        for (int k = 0; k < combCount; ++k) {
            combs[k].index += run;
            if (combs[k].index == combs[k].buffer.size()) combs[k].index = 0;
        }
        done += run;
    }
    std::copy(s, s + combCount, stores);
}

// Per frame: the mono input feeds sixteen damped combs; each channel sums its eight and
// diffuses them through its four all-passes; the rooms are mixed across for width.
void Reverb::stretch(const float* const in[2], float* const out[2], uint32_t from, uint32_t count) {
    float feedback[longestStretch], damp[longestStretch], width[longestStretch], wet[longestStretch];
    feedback_.fill(feedback, count);
    damp_.fill(damp, count);
    width_.fill(width, count);
    mix_.fill(wet, count);

    float input[longestStretch];
    for (uint32_t i = 0; i < count; ++i) input[i] = (in[0][from + i] + in[1][from + i]) * inputGain;
    float rooms[2][longestStretch];
    for (int c = 0; c < 2; ++c) combChannel(&combs_[c * combCount], &stores_[c * combCount], input,
                                            feedback, damp, rooms[c], count);

    for (int c = 0; c < 2; ++c)
        for (auto& allpass : allpasses_[c]) allpass.diffuse(rooms[c], count);

    for (uint32_t i = 0; i < count; ++i) {
        const float room[2] = {rooms[0][i] * wetGain, rooms[1][i] * wetGain};
        const float direct = 0.5f + 0.5f * width[i], cross = 0.5f - 0.5f * width[i];
        const float l = in[0][from + i], r = in[1][from + i];
        out[0][from + i] = l * (1.0f - wet[i]) + wet[i] * (room[0] * direct + room[1] * cross);
        out[1][from + i] = r * (1.0f - wet[i]) + wet[i] * (room[1] * direct + room[0] * cross);
    }
}

}  // namespace tb::platform::builtin
