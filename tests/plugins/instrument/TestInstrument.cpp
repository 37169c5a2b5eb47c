// A small deterministic synth for the format tests: eight voices of a decaying saw or
// pulse, panned by pitch, tuned from its state, with a pulse on every beat of the
// host's tempo while the transport plays. Every format built from this code must
// sound the same, sample for sample, for the same notes, parameters and state.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "DistrhoPlugin.hpp"

// Renders frame by frame in run(), which first hands handle() the MIDI events due at that frame,
// then mixes the sounding voices and adds beatClick() to both sides. Notes, envelopes and beat
// tracking live in members, so they carry on from one block to the next until activate() clears
// the voices and the last beat. Parameters are read during rendering, whereas the tuning is read
// only when a note starts, so a new state leaves sounding notes at their old pitch.
START_NAMESPACE_DISTRHO

namespace {

// The order is shared with the defaults of params_, and kParamCount sizes that array and is the
// count given to the base class.
enum Params : uint32_t { kLevel, kDecay, kShape, kClick, kParamCount };
constexpr uint32_t kVoices = 8;
constexpr double kDefaultTuning = 440.0;

// step is in cycles per frame and phase stays in 0 to 1. A higher age means a later note-on.
struct Voice {
    int note = -1;       // -1: free
    bool held = false;
    double phase = 0, step = 0;
    float velocity = 0, envelope = 0;
    uint32_t age = 0;
};

}  // namespace

class TestInstrument : public Plugin {
public:
    TestInstrument() : Plugin(kParamCount, 0, 1) {}

protected:
    const char* getLabel() const override { return "TonebenchTestInstrument"; }
    const char* getDescription() const override { return "A deterministic test synth."; }
    const char* getMaker() const override { return "Tonebench"; }
    const char* getLicense() const override { return "ISC"; }
    uint32_t getVersion() const override { return d_version(1, 0, 0); }
    int64_t getUniqueId() const override { return d_cconst('T', 'b', 'I', 'n'); }

    // The first number of each range is the default and has to agree with the initial values of
    // params_, or the host would show something other than what sounds.
    void initParameter(uint32_t index, Parameter& p) override {
        p.hints = kParameterIsAutomatable;
        switch (index) {
        case kLevel: p.name = "Level"; p.symbol = "level"; p.ranges = {0.5f, 0.f, 1.f}; break;
        case kDecay: p.name = "Decay"; p.symbol = "decay"; p.unit = "s"; p.ranges = {0.5f, 0.05f, 2.f}; break;
        case kShape:
            p.name = "Pulse"; p.symbol = "pulse"; p.hints |= kParameterIsBoolean;
            p.ranges = {0.f, 0.f, 1.f};
            break;
        case kClick: p.name = "Beat Click"; p.symbol = "click"; p.ranges = {0.f, 0.f, 1.f}; break;
        }
    }

    void initState(uint32_t, State& state) override {
        state.key = "tuning";
        state.label = "Tuning";
        state.defaultValue = "440";
    }

    float getParameterValue(uint32_t index) const override { return params_[index]; }
    void setParameterValue(uint32_t index, float value) override { params_[index] = value; }

    // Text without a number reads as 0 and so falls outside the range: "442" is kept, while "abc"
    // and "50" both give 440.
    void setState(const char* key, const char* value) override {
        if (std::strcmp(key, "tuning") != 0) return;
        double tuning = std::atof(value);
        tuning_ = tuning >= 100 && tuning <= 1000 ? tuning : kDefaultTuning;
    }

    void activate() override {
        for (Voice& v : voices_) v = Voice{};
        lastBeat_ = -1;
    }

    void run(const float**, float** outputs, uint32_t frames, const MidiEvent* events, uint32_t count) override {
        const double rate = getSampleRate();
        // Factors per frame that bring the envelope to 1/e after the decay time, or after 10 ms
        // once released. At 48 kHz and 0.5 s that takes 24000 frames, against 480 for a release.
        const float decay = float(std::exp(-1.0 / (params_[kDecay] * rate)));
        const float release = float(std::exp(-1.0 / (0.01 * rate)));
        const TimePosition& time = getTimePosition();
        uint32_t next = 0;
        // Events have to come sorted by frame: one placed behind a later event waits for it.
        // Handling them before the mix lets a note sound from its own frame.
        for (uint32_t i = 0; i < frames; ++i) {
            while (next < count && events[next].frame <= i) handle(events[next++], rate);
            float left = 0, right = 0;
            for (Voice& v : voices_) {
                if (v.note < 0) continue;
                const float saw = float(2.0 * v.phase - 1.0);
                const float wave = params_[kShape] >= 0.5f ? (v.phase < 0.5 ? 1.f : -1.f) : saw;
                const float s = wave * v.envelope * v.velocity * params_[kLevel];
                // Note 60 sits in the centre, 36 and below fully left, 84 and above fully right.
                // The two shares add up to the whole sample.
                const float pan = std::fmin(std::fmax(0.5f + float(v.note - 60) / 48.f, 0.f), 1.f);
                left += s * (1.f - pan);
                right += s * pan;
                v.phase += v.step;
                // One subtraction is enough while step is below 1, that is, while the pitch is
                // below the sample rate.
                if (v.phase >= 1.0) v.phase -= 1.0;
                v.envelope *= v.held ? decay : release;
                // Frees the voice for handle(). A held note gets here too once it has decayed, and
                // its later note-off then finds nothing to release.
                if (v.envelope < 1e-5f) v.note = -1;
            }
            // Has to run once for each frame, sounding or not, because it advances the burst and
            // follows the beat.
            const float click = beatClick(time, i, rate);
            outputs[0][i] = left + click;
            outputs[1][i] = right + click;
        }
    }

private:
    void handle(const MidiEvent& e, double rate) {
        if (e.size != 3) return;
        const uint8_t kind = e.data[0] & 0xf0, note = e.data[1], velocity = e.data[2];
        if (kind == 0x90 && velocity) {
            // Takes the first free voice, or else the one with the lowest age, so a ninth note
            // replaces the oldest. At 48 kHz and 440 Hz tuning, note 69 gets a step of 440 /
            // 48000, about 0.00917, and note 81 twice that.
            Voice* voice = &voices_[0];
            for (Voice& v : voices_) {
                if (v.note < 0) { voice = &v; break; }
                if (v.age < voice->age) voice = &v;
            }
            *voice = Voice{note, true, 0, tuning_ * std::pow(2.0, (note - 69) / 12.0) / rate,
                           velocity / 127.f, 1.f, ++ages_};
        } else if (kind == 0x80 || kind == 0x90) {
            // A repeated note can occupy several voices, and one note-off releases them all. They
            // fade out in run() rather than stopping here.
            for (Voice& v : voices_)
                if (v.note == note) v.held = false;
        }
    }

    // A 10 ms burst at 1 kHz from the first frame of each beat while playing, so that a
    // test can hear whether the tempo and position arrive. The beat is rounded to a
    // millionth, as formats give the position with different precision.
    float beatClick(const TimePosition& time, uint32_t i, double rate) {
        // Forgetting the beat makes the next playing frame start a burst, even when the transport
        // resumes on the same beat.
        if (params_[kClick] <= 0 || !time.playing || !time.bbt.valid) {
            lastBeat_ = -1;
            return 0;
        }
        const double beatsPerFrame = time.bbt.beatsPerMinute / 60.0 / rate;
        // Bars and beats count from 1, so bar 2, beat 3 in 4/4 at tick 0 is beat 6. The position
        // holds for the block's first frame, and i moves it on: at 120 BPM and 48 kHz a beat lasts
        // 24000 frames.
        const double beat = (time.bbt.bar - 1) * time.bbt.beatsPerBar + (time.bbt.beat - 1) +
                            time.bbt.tick / time.bbt.ticksPerBeat + i * beatsPerFrame;
        const int64_t index = int64_t(std::floor(beat + 1e-6));
        if (index != lastBeat_) clickAge_ = 0;
        lastBeat_ = index;
        // clickAge_ stops growing at the end of the burst, so it can't wrap round and sound again
        // within a beat.
        if (clickAge_ >= uint32_t(0.01 * rate)) return 0;
        return params_[kClick] * float(std::sin(2 * M_PI * 1000.0 * clickAge_++ / rate));
    }

    float params_[kParamCount] = {0.5f, 0.5f, 0.f, 0.f};
    double tuning_ = kDefaultTuning;
    Voice voices_[kVoices];
    uint32_t ages_ = 0;
    int64_t lastBeat_ = -1;
    uint32_t clickAge_ = ~0u;

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TestInstrument)
};

Plugin* createPlugin() { return new TestInstrument(); }

END_NAMESPACE_DISTRHO
