/*
 * Plays queued MIDI notes on a fixed set of voices and mixes them to two identical channels.
 * process() turns the parameters into smoother targets and shared voice controls, then renders up
 * to each event in offset order before handling it, so that a note or bend starts on its own
 * frame. Voices advance in short stretches with pitch, shape and cutoff held still, while
 * envelopes and volume move every frame. prepareProcessing() has to come first, because it sets
 * the smoothers' coefficients and clears the voices.
 */
#include "platform/units/builtin/Synth.h"

#include <algorithm>
#include <cmath>

namespace tb::platform::builtin {

namespace {

// The rows stand in the order of the Param enumerators that process() and noteOn() read them by;
// change both together.
constexpr ParameterSpec specs[] = {
    {"Shape", 0, 2, 0, ""},  // 0 saw, 1 square, 2 triangle; in between they blend
    {"Detune", 0, 50, 7, ""},  // cents of the second oscillator
    {"Cutoff", 20, 20000, 2400, "Hz"},
    {"Resonance", 0, 100, 20, "%"},
    {"Filter Envelope", 0, 100, 40, "%"},  // up to five octaves above the cutoff
    {"Filter Attack", 1, 5000, 5, "ms"},
    {"Filter Decay", 1, 5000, 400, "ms"},
    {"Filter Sustain", 0, 100, 30, "%"},
    {"Filter Release", 1, 10000, 400, "ms"},
    {"Attack", 1, 5000, 5, "ms"},
    {"Decay", 1, 5000, 300, "ms"},
    {"Sustain", 0, 100, 70, "%"},
    {"Release", 1, 10000, 300, "ms"},
    {"Velocity", 0, 100, 70, "%"},  // how much note velocity shapes the level
    {"Volume", -60, 6, 0, "dB"},
    {"Key Track", 0, 100, 50, "%"},  // how far the cutoff follows the note from middle C
};

// At 48 kHz a full stretch lasts a third of a millisecond; an event or the block's end can cut it
// short.
constexpr uint32_t controlStride = 16;
// With the default volume one note peaks near -9 dBFS, where other instruments play.
constexpr float voiceGain = 0.5f;
constexpr float maxEnvelopeOctaves = 5.0f;

// Milliseconds become seconds and percent a fraction: a decay of 300 gives 0.3, a sustain of 70
// gives 0.7.
EnvelopeTimes times(float a, float d, float s, float r) {
    return {a * 0.001f, d * 0.001f, s * 0.01f, r * 0.001f};
}

}  // namespace

Synth::Synth() : BuiltinUnit("Tonebench: Synth", 0, specs) {}

uint32_t Synth::activeVoices() const {
    return uint32_t(std::count_if(voices_.begin(), voices_.end(),
                                  [](const Voice& v) { return v.active(); }));
}

void Synth::prepareProcessing(double rate, uint32_t) {
    rate_ = rate;
    for (auto& v : voices_) v = Voice{};
    sustainDown_ = false;
    bendTarget_ = 0;
    // These five smoothers step once per stretch, so their coefficient is for a sixteenth of the
    // rate; at the full rate they would glide sixteen times too slowly.
    const double controlRate = rate / controlStride;
    for (Smoothed* s : {&bend_, &detune_, &shape_, &logCutoff_, &damping_})
        s->setCoefficient(smoothingCoefficient(0.02, controlRate));
    volume_.setCoefficient(smoothingCoefficient(0.02, rate));
}

// Moves the block's events into events_, ordered by offset; offsets past the block
// land on its last frame.
uint32_t Synth::collectMidi(uint32_t frames) {
    uint32_t count = 0;
    MidiEvent e;
    // Room is tested before popMidi(), so an event that does not fit is not popped and lost.
    while (count < events_.size() && popMidi(e)) {
        e.offset = std::min(e.offset, frames ? frames - 1 : 0);
        uint32_t i = count++;
        // An insertion sort that moves only strictly later events, so equal offsets keep their
        // order of arrival: 5, 9, then another 5 becomes 5, 5, 9 with the newcomer second.
        for (; i > 0 && events_[i - 1].offset > e.offset; --i) events_[i] = events_[i - 1];
        events_[i] = e;
    }
    return count;
}

void Synth::handle(const MidiEvent& e) {
    switch (e.status & 0xF0) {
    case 0x90:
        // A note-on with velocity 0 is MIDI's other form of note-off.
        if (e.data2 > 0) noteOn(e.data1 & 0x7F, e.data2 & 0x7F);
        else noteOff(e.data1 & 0x7F);
        break;
    case 0x80: noteOff(e.data1 & 0x7F); break;
    case 0xE0: {
        // Two 7-bit halves make 0 to 16383, centred on 8192: data2 96 with data1 0 is 12288, less
        // 8192 is 4096, which bends up one semitone.
        int bend = (int(e.data2 & 0x7F) << 7 | (e.data1 & 0x7F)) - 8192;
        bendTarget_ = bendRange * float(bend) / 8192.0f;
        break;
    }
    case 0xB0:
        switch (e.data1) {
        case 64: setSustain(e.data2 >= 64); break;
        case 120:
            for (auto& v : voices_) v.fade();
            break;
        case 121:
            bendTarget_ = 0;
            setSustain(false);
            break;
        case 123:
            for (auto& v : voices_) v.release();
            break;
        }
        break;
    }
}

void Synth::noteOn(uint8_t note, uint8_t velocity) {
    const float sensitivity = value(Param::velocity) * 0.01f;
    const float v = float(velocity) / 127.0f;
    // Full velocity gives voiceGain at any sensitivity. At 70 %, velocity 64 gives 0.5 * (0.3 +
    // 0.7 * 0.254), about 0.24.
    const float gain = voiceGain * (1.0f - sensitivity + sensitivity * v * v);
    // The same note again reuses its voice; then a free voice; then the oldest
    // released voice; then the oldest of all.
    Voice* chosen = nullptr;
    for (auto& voice : voices_)
        if (voice.active() && !voice.fading() && voice.note() == note) chosen = &voice;
    auto oldest = [&](auto&& eligible) {
        Voice* best = nullptr;
        for (auto& voice : voices_)
            if (eligible(voice) && (!best || voice.age() < best->age())) best = &voice;
        return best;
    };
    if (!chosen) chosen = oldest([](const Voice& v) { return !v.active(); });
    // Fading voices qualify too, since fade() clears both flags.
    if (!chosen) chosen = oldest([](const Voice& v) { return !v.keyDown && !v.sustained; });
    // Accepts any voice, so chosen cannot be null below.
    if (!chosen) chosen = oldest([](const Voice&) { return true; });
    chosen->start(note, gain, ++noteCounter_);
}

void Synth::noteOff(uint8_t note) {
    for (auto& v : voices_) {
        // A voice whose key is already up is passed over, so a repeated note-off cannot restart
        // its release or undo a fade.
        if (!v.keyDown || v.note() != note) continue;
        if (sustainDown_) {
            v.keyDown = false;
            v.sustained = true;
        } else {
            v.release();
        }
    }
}

void Synth::setSustain(bool down) {
    sustainDown_ = down;
    if (down) return;
    // A voice whose key is still held is not marked sustained, so it sounds on when the pedal
    // lifts.
    for (auto& v : voices_)
        if (v.sustained) v.release();
}

void Synth::updateControls(VoiceControls& c) {
    bend_.setTarget(bendTarget_);
    c.pitchRatio = pitchRatio_(bend_.next() / 12.0f);
    c.detuneRatio = detuneRatio_(detune_.next() / 1200.0f);
    c.shape = shape_.next();
    c.cutoff = cutoff_(logCutoff_.next());
    c.damping = damping_.next();
}

void Synth::renderVoices(float* mix, uint32_t from, uint32_t to, VoiceControls& c) {
    for (uint32_t pos = from; pos < to;) {
        uint32_t n = std::min(controlStride, to - pos);
        // Runs even with no voice sounding, so that the glides keep time through silence.
        updateControls(c);
        std::array<Voice*, voiceCount> sounding;
        uint32_t count = 0;
        // The list holds for the whole stretch: a voice that ends inside it is still ticked to the
        // end and drops out at the next.
        for (auto& v : voices_) {
            if (!v.active()) continue;
            v.begin(c);
            sounding[count++] = &v;
        }
        if (count) {
            for (uint32_t i = pos; i < pos + n; ++i) {
                float sum = 0;
                for (uint32_t k = 0; k < count; ++k) sum += sounding[k]->tick(c);
                mix[i] += sum;
            }
        }
        pos += n;
    }
}

void Synth::process(const float* const[2], float* const out[2], uint32_t frames,
                    const TimeStamp&) {
    detune_.setTarget(value(detune));
    shape_.setTarget(value(shape));
    // Smoothing the logarithm makes the cutoff glide in octaves: midway from 200 to 3200 Hz lies
    // 800, not 1700.
    logCutoff_.setTarget(std::log2(value(cutoff)));
    // Resonance 0 gives a damping of 2 and 100 gives 0.2, so it never reaches zero.
    damping_.setTarget(2.0f - 1.8f * value(resonance) * 0.01f);
    volume_.setTarget(decibelsToGain(value(volume)));
    VoiceControls c{};
    c.rate = rate_;
    c.gainCoefficient = smoothingCoefficient(0.003, rate_);
    c.envelopeOctaves = maxEnvelopeOctaves * value(envelopeAmount) * 0.01f;
    c.keyTrack = value(keyTrack) * 0.01f;
    c.amp = EnvelopeRates(times(value(attack), value(decay), value(sustain), value(release)), rate_);
    c.filter = EnvelopeRates(times(value(filterAttack), value(filterDecay), value(filterSustain),
                                   value(filterRelease)),
                             rate_);

    float* mix = out[0];
    // renderVoices() adds to the mix, so it has to start from silence.
    std::fill(mix, mix + frames, 0.0f);
    const uint32_t count = collectMidi(frames);
    uint32_t pos = 0;
    for (uint32_t i = 0; i < count; ++i) {
        renderVoices(mix, pos, events_[i].offset, c);
        pos = events_[i].offset;
        handle(events_[i]);
    }
    renderVoices(mix, pos, frames, c);

    // The volume glides frame by frame; steady, it is one factor for the stretch.
    constexpr uint32_t stretch = 64;
    float volume[stretch];
    for (uint32_t pos = 0; pos < frames; pos += stretch) {
        const uint32_t count = std::min(stretch, frames - pos);
        volume_.fill(volume, count);
        for (uint32_t i = 0; i < count; ++i) {
            mix[pos + i] *= volume[i];
            out[1][pos + i] = mix[pos + i];
        }
    }
}

}  // namespace tb::platform::builtin
