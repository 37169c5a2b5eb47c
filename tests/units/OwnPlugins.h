#pragma once
// Driving our own test instrument and effect (tests/plugins) alike in every format:
// the same notes, input and host clock, and the figures their output must show.
#include <cmath>
#include <string>
#include <vector>

#include "platform/units/Unit.h"
#include "units/UnitRender.h"

namespace tb::test {

constexpr uint32_t ownEffectLatency = 64;  // frames, as the effect reports it

// A host clock for a unit, at `tempo`, playing from frame 0 and moving on by the
// frames rendered as the engine's does.
struct OwnClock {
    double tempo = 120;
    bool playing = true;

    void bind(platform::Unit& unit) {
        unit.setMusicalContextQuery([this](double* t, double* numerator, long* denominator, double* beat,
                                           long* offset, double* downbeat) {
            if (t) *t = tempo;
            if (numerator) *numerator = 4;
            if (denominator) *denominator = 4;
            if (beat) *beat = sample * tempo / 60 / 48000;
            if (offset) *offset = 0;
            if (downbeat) *downbeat = 0;
            return true;
        });
        unit.setTransportStateQuery([this](uint32_t* flags, double* s, double*, double*) {
            if (flags) *flags = playing ? platform::transport::moving : 0;
            if (s) *s = sample;
            return true;
        });
    }
    double sample = 0;
};

// Renders `frames` frames in blocks of `block`, the clock moving with them.
inline Output renderWith(platform::Unit& unit, OwnClock& clock, uint64_t start, size_t frames, uint32_t block) {
    Output out;
    for (size_t done = 0; done < frames; done += block) {
        clock.sample = double(start + done);
        Output part = render(unit, start + done, std::min<size_t>(block, frames - done), block);
        out.left.insert(out.left.end(), part.left.begin(), part.left.end());
        out.right.insert(out.right.end(), part.right.begin(), part.right.end());
    }
    return out;
}

// A chord struck inside the first block, one note let go in the second; the whole
// rendered in blocks of 256 frames.
inline Output playOwnInstrument(platform::Unit& unit, OwnClock& clock, size_t frames = 9600) {
    unit.midiEvent(0x90, 60, 100, 10);
    unit.midiEvent(0x90, 64, 80, 100);
    unit.midiEvent(0x90, 67, 127, 200);
    Output out = renderWith(unit, clock, 0, 256, 256);
    unit.midiEvent(0x80, 64, 0, 30);
    Output rest = renderWith(unit, clock, 256, frames - 256, 256);
    out.left.insert(out.left.end(), rest.left.begin(), rest.left.end());
    out.right.insert(out.right.end(), rest.right.begin(), rest.right.end());
    return out;
}

// Where two outputs first differ, or empty when they are the same sample for sample.
inline std::string difference(const Output& a, const Output& b) {
    if (a.left.size() != b.left.size()) return "lengths " + std::to_string(a.left.size()) + " and " + std::to_string(b.left.size());
    for (size_t i = 0; i < a.left.size(); ++i)
        if (a.left[i] != b.left[i] || a.right[i] != b.right[i])
            return "frame " + std::to_string(i) + ": " + std::to_string(a.left[i]) + "/" + std::to_string(a.right[i]) +
                   " against " + std::to_string(b.left[i]) + "/" + std::to_string(b.right[i]);
    return {};
}

// The effect's input: two sines, a function of the frame.
inline Signal ownEffectInput(size_t frames) {
    Signal signal;
    for (size_t i = 0; i < frames; ++i) {
        signal.channel[0].push_back(0.5f * std::sin(float(i) * 0.013f));
        signal.channel[1].push_back(0.3f * std::sin(float(i) * 0.021f + 1));
    }
    return signal;
}

}  // namespace tb::test
