#include "platform/units/builtin/Reverb.h"

#include <algorithm>
#include <type_traits>

#include "platform/units/WideVectors.h"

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

// A channel's four all-passes in place over a stretch, in one pass in runs that no line
// wraps within; each frame goes through them in turn, staying in a register.
TONEBENCH_WIDE_VECTORS
void Reverb::diffuse(Line* allpasses, float* samples, uint32_t count) {
    for (uint32_t done = 0; done < count;) {
        uint32_t run = count - done;
        float* delayed[allpassCount];
        for (int k = 0; k < allpassCount; ++k) {
            run = std::min(run, uint32_t(allpasses[k].buffer.size()) - allpasses[k].index);
            delayed[k] = allpasses[k].buffer.data() + allpasses[k].index;
        }
        float* x = samples + done;
        for (uint32_t i = 0; i < run; ++i) {
            float v = x[i];
            for (int k = 0; k < allpassCount; ++k) {
                const float d = delayed[k][i];
                delayed[k][i] = v + d * 0.5f;
                v = d - v;
            }
            x[i] = v;
        }
        for (int k = 0; k < allpassCount; ++k) {
            allpasses[k].index += run;
            if (allpasses[k].index == allpasses[k].buffer.size()) allpasses[k].index = 0;
        }
        done += run;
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

namespace {

// Four lanes, as the baseline instruction set has them: the same arithmetic as four
// scalars, four at a time.
using Quad = float __attribute__((vector_size(16)));

// Four floats anywhere in memory, as the vector type; it may stand for them in aliasing.
using Unaligned = float __attribute__((vector_size(16), aligned(4)));
Quad load(const float* p) { return *reinterpret_cast<const Unaligned*>(p); }
void store(float* p, Quad q) { *reinterpret_cast<Unaligned*>(p) = q; }

// Afterwards q[j][k] holds what q[k][j] held.
void transpose(Quad q[4]) {
    const Quad t0 = __builtin_shufflevector(q[0], q[1], 0, 4, 1, 5);
    const Quad t1 = __builtin_shufflevector(q[0], q[1], 2, 6, 3, 7);
    const Quad t2 = __builtin_shufflevector(q[2], q[3], 0, 4, 1, 5);
    const Quad t3 = __builtin_shufflevector(q[2], q[3], 2, 6, 3, 7);
    q[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    q[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    q[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    q[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// The first n (at most 4) values from p; the lanes past them are 0.
Quad load(const float* p, uint32_t n) {
    if (n == 4) return load(p);
    Quad q{};
    for (uint32_t j = 0; j < n; ++j) q[j] = p[j];
    return q;
}
void store(float* p, Quad q, uint32_t n) {
    if (n == 4) return store(p, q);
    for (uint32_t j = 0; j < n; ++j) p[j] = q[j];
}

}  // namespace

// The sixteen combs, four at a time in the lanes, over tiles of four frames in runs
// that no line wraps within: each comb's frames are read and written as vectors, and
// turned on their side for the damping filters, whose chains run across frames with
// four combs side by side and the four groups' chains overlapping.
TONEBENCH_WIDE_VECTORS
void Reverb::combStretch(const float* input, const float* feedback, const float* damp,
                         float rooms[2][paddedStretch], uint32_t count) {
    constexpr int groups = 2 * combCount / 4;
    Quad s[groups];
    for (int g = 0; g < groups; ++g) s[g] = load(stores_ + 4 * g);
    for (uint32_t done = 0; done < count;) {
        uint32_t run = count - done;
        float* lines[2 * combCount];
        for (int k = 0; k < 2 * combCount; ++k) {
            run = std::min(run, uint32_t(combs_[k].buffer.size()) - combs_[k].index);
            lines[k] = combs_[k].buffer.data() + combs_[k].index;
        }
        // A tile of n frames from frame i of the run; compiled apart for whole tiles.
        auto tile = [&](uint32_t i, auto n) {
            const uint32_t f = done + i;
            const Quad x = load(input + f), fb = load(feedback + f);
            Quad keep[4], damping[4];
            for (int j = 0; j < 4; ++j) {
                keep[j] = Quad{} + (1.0f - damp[f + j]);
                damping[j] = Quad{} + damp[f + j];
            }
            for (int g = 0; g < groups; ++g) {
                float* const* line = lines + 4 * g;
                Quad y[4], filtered[4];
                for (int k = 0; k < 4; ++k) y[k] = load(line[k] + i, n);
                float* room = rooms[g / 2] + f;
                Quad sum = g % 2 ? load(room) : Quad{};
                for (int k = 0; k < 4; ++k) sum += y[k];  // in the combs' order, from 0
                store(room, sum);
                transpose(y);
                // All four steps, so that they stay in registers; a short tile keeps its own.
                for (int j = 0; j < 4; ++j)
                    filtered[j] = y[j] * keep[j] + (j ? filtered[j - 1] : s[g]) * damping[j];
                s[g] = n > 3 ? filtered[3] : n > 2 ? filtered[2] : n > 1 ? filtered[1] : filtered[0];
                transpose(filtered);
                for (int k = 0; k < 4; ++k) store(line[k] + i, x + filtered[k] * fb, n);
            }
        };
        uint32_t i = 0;
        for (; i + 4 <= run; i += 4) tile(i, std::integral_constant<uint32_t, 4>{});
        if (i < run) tile(i, run - i);
        for (Line& comb : combs_) {
            comb.index += run;
            if (comb.index == comb.buffer.size()) comb.index = 0;
        }
        done += run;
    }
    for (int g = 0; g < groups; ++g) store(stores_ + 4 * g, s[g]);
}

// Per frame: the mono input feeds sixteen damped combs; each channel sums its eight and
// diffuses them through its four all-passes; the rooms are mixed across for width.
TONEBENCH_WIDE_VECTORS
void Reverb::stretch(const float* const in[2], float* const out[2], uint32_t from, uint32_t count) {
    float feedback[paddedStretch], damp[paddedStretch], width[longestStretch], wet[longestStretch];
    feedback_.fill(feedback, count);
    damp_.fill(damp, count);
    width_.fill(width, count);
    mix_.fill(wet, count);
    float input[paddedStretch];
    for (uint32_t i = 0; i < count; ++i) input[i] = (in[0][from + i] + in[1][from + i]) * inputGain;
    for (float* padded : {feedback, damp, input}) std::fill_n(padded + count, 3, 0.0f);  // the combs' last tile
    float rooms[2][paddedStretch];
    combStretch(input, feedback, damp, rooms, count);

    for (int c = 0; c < 2; ++c) diffuse(allpasses_[c], rooms[c], count);

    // Mixed apart and then copied out: the output may be the input's memory, and a loop
    // that wrote it directly would not be vectorised.
    float mixed[2][longestStretch];
    for (uint32_t i = 0; i < count; ++i) {
        const float room[2] = {rooms[0][i] * wetGain, rooms[1][i] * wetGain};
        const float direct = 0.5f + 0.5f * width[i], cross = 0.5f - 0.5f * width[i];
        const float l = in[0][from + i], r = in[1][from + i];
        mixed[0][i] = l * (1.0f - wet[i]) + wet[i] * (room[0] * direct + room[1] * cross);
        mixed[1][i] = r * (1.0f - wet[i]) + wet[i] * (room[1] * direct + room[0] * cross);
    }
    for (int c = 0; c < 2; ++c) std::copy(mixed[c], mixed[c] + count, out[c] + from);
}

}  // namespace tb::platform::builtin
