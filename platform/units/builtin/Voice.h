#pragma once
// One synth voice: two detuned band-limited oscillators into a resonant low-pass
// filter with its own envelope, shaped by the amplitude envelope.
#include <cstdint>

#include "platform/units/builtin/Envelope.h"
#include "platform/units/builtin/Oscillator.h"
#include "platform/units/builtin/StateVariableFilter.h"

namespace tb::platform::builtin {

// The voice controls of one short stretch of frames, shared by all voices.
struct VoiceControls {
    double rate;
    float pitchRatio;   // pitch bend
    float detuneRatio;  // second oscillator
    float shape;
    float cutoff;       // Hz, before the envelope
    float envelopeOctaves;
    float keyTrack;     // 0..1 of the note's distance from middle C, in octaves
    float damping;      // 1/Q of the filter
    float gainCoefficient;  // glide of a retriggered voice's velocity gain
    EnvelopeRates amp;
    EnvelopeRates filter;
};

class Voice {
public:
    // Starts a note; a voice that is still sounding glides on from its current level
    // and phase, so stealing it does not click.
    void start(uint8_t note, float gain, uint64_t age);
    void release();
    void fade();

    // Takes the controls of the next short stretch of frames.
    void begin(const VoiceControls& c);
    // The next frame. Inline, so that the render loop can interleave all voices and
    // their filters' dependency chains overlap.
    float tick(const VoiceControls& c) {
        filterEnvelope_.next(c.filter);
        const float level = amp_.next(c.amp);
        const float osc = 0.5f * (oscillators_[0].next(increments_[0], c.shape) +
                                  oscillators_[1].next(increments_[1], c.shape));
        gain_ += (gainTarget_ - gain_) * c.gainCoefficient;
        return filter_.process(osc).low * level * gain_;
    }

    bool active() const { return amp_.active(); }
    bool fading() const { return amp_.stage() == Envelope::Stage::fade; }
    uint8_t note() const { return note_; }
    uint64_t age() const { return age_; }

    bool keyDown = false;
    bool sustained = false;

private:
    uint8_t note_ = 0;
    float frequency_ = 0;
    float gain_ = 0;
    float gainTarget_ = 0;
    float increments_[2] = {0, 0};
    uint64_t age_ = 0;
    Oscillator oscillators_[2];
    StateVariableFilter filter_;
    Envelope amp_;
    Envelope filterEnvelope_;
};

}  // namespace tb::platform::builtin
