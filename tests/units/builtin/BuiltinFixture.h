#pragma once
// Helpers for driving built-in units the way the engine does: stereo buses at a rate,
// 4096 frames at most, an input callback for effects and rendering into host buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "platform/units/Registry.h"
#include "platform/units/builtin/BuiltinProvider.h"
#include "units/UnitSetup.h"

namespace tb::test {

using namespace tb::platform;

constexpr double testRate = 48000;

struct Stereo {
    std::vector<float> left, right;
    explicit Stereo(size_t frames = 0) : left(frames), right(frames) {}
    size_t size() const { return left.size(); }
    const std::vector<float>& channel(int c) const { return c ? right : left; }
    std::vector<float>& channel(int c) { return c ? right : left; }
    void append(const Stereo& other) {
        left.insert(left.end(), other.left.begin(), other.left.end());
        right.insert(right.end(), other.right.begin(), other.right.end());
    }
};

// The code of a four-character text held at run time.
inline FourCC code(const char* s) {
    return (FourCC(uint8_t(s[0])) << 24) | (FourCC(uint8_t(s[1])) << 16) |
           (FourCC(uint8_t(s[2])) << 8) | FourCC(uint8_t(s[3]));
}

inline std::shared_ptr<Unit> instantiateBuiltin(FourCC subtype) {
    Registry registry({builtin::provider()});
    std::shared_ptr<Unit> unit;
    const Component* c = registry.findNext(nullptr, {0, subtype, builtin::maker});
    if (!c) return nullptr;
    registry.instantiate(c->description, {}, [&](std::shared_ptr<Unit> u, std::optional<Error> e) {
        EXPECT_FALSE(e) << e->description;
        unit = std::move(u);
    });
    return unit;
}

// The input an effect pulls: a function of the absolute frame, offered the way the
// engine does (copied into given buffers, or handed over when the pointers are null),
// or always handed over from its own buffers when `handOver` is set.
struct TestInput {
    std::function<float(int channel, int64_t frame)> signal = [](int, int64_t) { return 0.0f; };
    bool handOver = false;
    int64_t position = 0;  // absolute frame of the block's start, advanced by render()
    Stereo own{4096};

    static Status callback(void* context, RenderFlags*, const TimeStamp* time, uint32_t bus,
                           uint32_t frames, BufferList* list) {
        auto* self = static_cast<TestInput*>(context);
        if (!time || !list || bus != 0 || list->count != 2 || frames > 4096) return status::paramError;
        for (int c = 0; c < 2; ++c) {
            auto& samples = self->own.channel(c);
            for (uint32_t i = 0; i < frames; ++i) samples[i] = self->signal(c, self->position + i);
            AudioBuffer& b = list->buffers[c];
            if (self->handOver || !b.data) b.data = samples.data();
            else std::copy_n(samples.data(), frames, static_cast<float*>(b.data));
            b.bytes = frames * 4;
        }
        return status::ok;
    }
    void attach(Unit& unit) { ASSERT_EQ(unit.setInputCallback(&callback, this), status::ok); }
};

// Renders `frames` frames; into the given host buffers when hostBuffers is set, else
// into the unit's own buffers. Answers the output, or fails the test on a status.
inline Stereo render(Unit& unit, uint32_t frames, TestInput* input = nullptr,
                     bool hostBuffers = true) {
    Stereo host(frames);
    BufferListStorage<2> list;
    for (int c = 0; c < 2; ++c)
        list.buffers[c] = {1, frames * 4, hostBuffers ? host.channel(c).data() : nullptr};
    TimeStamp time;
    time.sampleTime = input ? double(input->position) : 0;
    time.flags = 1;
    RenderFlags flags = 0;
    Status s = unit.render(&flags, time, 0, frames, list.list);
    EXPECT_EQ(s, status::ok);
    Stereo out(frames);
    if (s != status::ok) return out;
    for (int c = 0; c < 2; ++c) {
        EXPECT_GE(list.buffers[c].bytes, frames * 4);
        const float* data = static_cast<const float*>(list.buffers[c].data);
        std::copy_n(data, frames, out.channel(c).data());
    }
    if (input) input->position += frames;
    return out;
}

// Renders `total` frames in blocks of `block`.
inline Stereo renderFor(Unit& unit, uint32_t total, uint32_t block = 256, TestInput* input = nullptr) {
    Stereo out;
    for (uint32_t done = 0; done < total; done += block)
        out.append(render(unit, std::min(block, total - done), input));
    return out;
}

inline float peak(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
    float p = 0;
    for (size_t i = from; i < std::min(to, x.size()); ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

inline double rms(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
    double sum = 0;
    to = std::min(to, x.size());
    for (size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

// The frame with the largest magnitude within [from, to).
inline size_t loudest(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
    size_t at = from;
    for (size_t i = from; i < std::min(to, x.size()); ++i)
        if (std::fabs(x[i]) > std::fabs(x[at])) at = i;
    return at;
}

// The largest change between neighbouring frames: what a click shows as.
inline float largestStep(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
    float step = 0;
    for (size_t i = std::max<size_t>(from, 1); i < std::min(to, x.size()); ++i)
        step = std::max(step, std::fabs(x[i] - x[i - 1]));
    return step;
}

inline float largestStep(const Stereo& s, size_t from = 0, size_t to = SIZE_MAX) {
    return std::max(largestStep(s.left, from, to), largestStep(s.right, from, to));
}

inline bool allFinite(const Stereo& s) {
    for (int c = 0; c < 2; ++c)
        for (float v : s.channel(c))
            if (!std::isfinite(v)) return false;
    return true;
}

inline std::function<float(int, int64_t)> sine(double frequency, float amplitude = 0.5f) {
    return [=](int, int64_t frame) {
        return amplitude * float(std::sin(2 * M_PI * frequency * double(frame) / testRate));
    };
}

}  // namespace tb::test
