#pragma once
// "Tonebench: Synth": a polyphonic subtractive instrument.
#include <array>

#include "platform/units/MidiQueue.h"
#include "platform/units/builtin/BuiltinUnit.h"
#include "platform/units/builtin/Smoothing.h"
#include "platform/units/builtin/Voice.h"

namespace tb::platform::builtin {

class Synth final : public BuiltinUnit {
public:
    static constexpr uint32_t voiceCount = 16;
    static constexpr float bendRange = 2.0f;  // semitones each way
    enum Param : uint32_t {
        shape, detune, cutoff, resonance, envelopeAmount, filterAttack, filterDecay,
        filterSustain, filterRelease, attack, decay, sustain, release, velocity, volume,
        keyTrack
    };

    Synth();

    // Voices sounding now; read it only while the unit does not render.
    uint32_t activeVoices() const;

private:
    void prepareProcessing(double rate, uint32_t maximumFrames) override;
    void process(const float* const in[2], float* const out[2], uint32_t frames,
                 const TimeStamp& time) override;

    uint32_t collectMidi(uint32_t frames);
    void handle(const MidiEvent& event);
    void noteOn(uint8_t note, uint8_t velocity);
    void noteOff(uint8_t note);
    void setSustain(bool down);
    void renderVoices(float* mix, uint32_t from, uint32_t to, VoiceControls& controls);
    void updateControls(VoiceControls& controls);

    std::array<Voice, voiceCount> voices_;
    std::array<MidiEvent, MidiQueue::capacity> events_;
    uint64_t noteCounter_ = 0;
    bool sustainDown_ = false;
    float bendTarget_ = 0;  // semitones
    double rate_ = 48000;
    // Stepped once per stretch of controlStride frames.
    Smoothed bend_, detune_, shape_, logCutoff_, damping_;
    Smoothed volume_;  // stepped every frame
    Exp2 pitchRatio_, detuneRatio_, cutoff_;
};

}  // namespace tb::platform::builtin
