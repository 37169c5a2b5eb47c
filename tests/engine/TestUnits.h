#pragma once
// Scripted units that drive the render cycle through its edge cases.
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/units/Unit.h"

namespace tb::test {

using platform::BufferList;
using platform::RenderFlags;
using platform::Status;
using platform::TimeStamp;

// Writes `value` into every output sample and records the MIDI it receives.
class ToneUnit : public platform::Unit {
public:
    struct Received {
        uint64_t block;
        platform::MidiEvent event;
    };
    explicit ToneUnit(float value = 0.5f) : Unit(0, 1), value(value) { received.reserve(8192); }

    Status render(RenderFlags*, const TimeStamp&, uint32_t, uint32_t frames, BufferList& list) override {
        platform::MidiEvent e;
        while (popMidi(e))
            if (received.size() < received.capacity()) received.push_back({blocks, e});
        ++blocks;
        for (uint32_t c = 0; c < list.count; ++c) {
            auto* out = static_cast<float*>(list.buffers[c].data);
            for (uint32_t k = 0; k < frames; ++k) out[k] = value;
        }
        return platform::status::ok;
    }

    std::atomic<float> value;
    uint64_t blocks = 0;
    std::vector<Received> received;
};

// Pulls its input through the engine's callback and scales it. In zero-copy mode it
// asks with null data pointers and gets pointers into the engine's own signal.
class GainEffect : public platform::Unit {
public:
    explicit GainEffect(float gain = 1.0f, bool zeroCopy = false)
        : Unit(1, 1), gain(gain), zeroCopy(zeroCopy) {}

    Status render(RenderFlags* flags, const TimeStamp& time, uint32_t, uint32_t frames,
                  BufferList& list) override {
        if (!zeroCopy) {
            Status s = pullInput(flags, time, frames, list);
            if (s != platform::status::ok) return s;
            for (uint32_t c = 0; c < 2; ++c) scale(static_cast<float*>(list.buffers[c].data), frames);
            return s;
        }
        platform::BufferListStorage<2> input;
        Status s = pullInput(flags, time, frames, input.list);
        if (s != platform::status::ok) return s;
        for (uint32_t c = 0; c < 2; ++c) {
            lastInput[c] = static_cast<const float*>(input.buffers[c].data);
            auto* out = static_cast<float*>(list.buffers[c].data);
            std::memcpy(out, lastInput[c], frames * sizeof(float));
            scale(out, frames);
        }
        return s;
    }

    float gain;
    bool zeroCopy;
    const float* lastInput[2] = {nullptr, nullptr};

private:
    void scale(float* samples, uint32_t frames) const {
        for (uint32_t k = 0; k < frames; ++k) samples[k] *= gain;
    }
};

// Answers a fixed non-finite value, or fails its render with `failWith` once armed.
class FaultyUnit : public platform::Unit {
public:
    FaultyUnit(float value, Status failWith = 0) : Unit(1, 1), value(value), failWith(failWith) {}
    Status render(RenderFlags*, const TimeStamp&, uint32_t, uint32_t frames, BufferList& list) override {
        ++renders;
        if (failWith != 0) return failWith;
        for (uint32_t c = 0; c < 2; ++c) {
            auto* out = static_cast<float*>(list.buffers[c].data);
            for (uint32_t k = 0; k < frames; ++k) out[k] = value;
        }
        return platform::status::ok;
    }
    float value;
    std::atomic<Status> failWith;
    int renders = 0;
};

// Plays a fixed signal, different on each channel, starting at its beginning every block.
class SignalUnit : public platform::Unit {
public:
    explicit SignalUnit(std::vector<float> samples) : Unit(0, 1), samples(std::move(samples)) {}
    Status render(RenderFlags*, const TimeStamp&, uint32_t, uint32_t frames, BufferList& list) override {
        for (uint32_t c = 0; c < 2; ++c) {
            auto* out = static_cast<float*>(list.buffers[c].data);
            for (uint32_t k = 0; k < frames; ++k) out[k] = samples[(k + 7 * c) % samples.size()];
        }
        return platform::status::ok;
    }
    std::vector<float> samples;
};

// Pulls its input and adds to it the beat and the sample position the host clock gives
// it, so that a unit reading another block's clock shows in the mix.
class ClockEffect : public platform::Unit {
public:
    ClockEffect() : Unit(1, 1) {}
    Status render(RenderFlags* flags, const TimeStamp& time, uint32_t, uint32_t frames,
                  BufferList& list) override {
        double beat = 0, sample = 0;
        musicalContext(nullptr, nullptr, nullptr, &beat, nullptr, nullptr);
        transportState(nullptr, &sample, nullptr, nullptr);
        Status s = pullInput(flags, time, frames, list);
        if (s != platform::status::ok) return s;
        for (uint32_t c = 0; c < 2; ++c) {
            auto* samples = static_cast<float*>(list.buffers[c].data);
            for (uint32_t k = 0; k < frames; ++k) samples[k] += float(beat * 1e-3 + sample * 1e-7);
        }
        return s;
    }
};

// An effect that refuses the input callback.
class RejectingEffect : public platform::Unit {
public:
    RejectingEffect() : Unit(1, 1) {}
    Status setInputCallback(platform::RenderCallback, void*) override { return -4242; }
    Status render(RenderFlags*, const TimeStamp&, uint32_t, uint32_t, BufferList&) override { return 0; }
};

}  // namespace tb::test
