/*
 * Starts and ends a single voice's note and, in begin(), works out the oscillator increments and
 * filter coefficients that tick() then uses unchanged, so begin() must precede each stretch.
 */
#include "platform/units/builtin/Voice.h"

#include <algorithm>
#include <cmath>

namespace tb::platform::builtin {

void Voice::start(uint8_t note, float gain, uint64_t age) {
    // Only a silent voice takes its gain at once; in a sounding one tick() glides gain_ to the new
    // target.
    if (!amp_.active()) {
        for (auto& o : oscillators_) o.reset();
        filter_.reset();
        filterEnvelope_.reset();
        gain_ = gain;
    }
    note_ = note;
    frequency_ = 440.0f * std::exp2((float(note) - 69.0f) / 12.0f);
    gainTarget_ = gain;
    age_ = age;
    keyDown = true;
    sustained = false;
    amp_.start();
    filterEnvelope_.start();
}

void Voice::release() {
    keyDown = false;
    sustained = false;
    amp_.release();
    filterEnvelope_.release();
}

void Voice::fade() {
    keyDown = false;
    sustained = false;
    amp_.fade();
}

void Voice::begin(const VoiceControls& c) {
    const float nyquistIncrement = 0.45f;
    const float f = frequency_ * c.pitchRatio;
    increments_[0] = std::min(float(f / c.rate), nyquistIncrement);
    increments_[1] = std::min(float(f * c.detuneRatio / c.rate), nyquistIncrement);
    // The filter follows its envelope once per stretch; the stretches are short enough
    // that the steps are inaudible.
    const float octaves = c.envelopeOctaves * filterEnvelope_.level() +
                          c.keyTrack * (float(note_) - 60.0f) / 12.0f;
    // With 2 envelope octaves at level 0.5 and key track 0.5 on note 72, octaves is 1 + 0.5, so
    // 2400 Hz becomes about 6788.
    const float cutoff = c.cutoff * std::exp2(octaves);
    filter_.setCoefficients(cutoff, c.damping, c.rate);
}

}  // namespace tb::platform::builtin
