#include "platform/units/builtin/Delay.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tb::platform::builtin {

namespace {

// Note divisions, from a 32nd note to a whole note, with triplets and dotted notes.
constexpr double divisionBeats[] = {
    0.125,          // 1/32
    1.0 / 6.0,      // 1/16 triplet
    0.25,           // 1/16
    0.375,          // dotted 1/16
    1.0 / 3.0,      // 1/8 triplet
    0.5,            // 1/8
    0.75,           // dotted 1/8
    2.0 / 3.0,      // 1/4 triplet
    1.0,            // 1/4
    1.5,            // dotted 1/4
    2.0,            // 1/2
    4.0,            // 1/1
};
constexpr float lastDivision = float(std::size(divisionBeats) - 1);

constexpr ParameterSpec specs[] = {
    {"Division", 0, lastDivision, 5, ""},  // an index into the note divisions above
    {"Feedback", 0, 95, 35, "%"},
    {"Tone", 500, 20000, 8000, "Hz"},      // low-pass in the echo path
    {"Mix", 0, 100, 30, "%"},
};

// Long enough for a whole note at 20 beats per minute.
constexpr double longestDelaySeconds = 12.0;
constexpr double crossFadeSeconds = 0.05;

}  // namespace

Delay::Delay() : BuiltinUnit("Tonebench: Delay", 1, specs) {}

double Delay::beatsForDivision(float division) {
    return divisionBeats[size_t(std::clamp(std::lround(division), 0L, long(lastDivision)))];
}

void Delay::prepareProcessing(double rate, uint32_t) {
    rate_ = rate;
    // Offline, the lines are zeroed only as far as the render writes them: a render of
    // a few bars reaches a fraction of their 12 seconds.
    for (auto& line : lines_) line.allocate(uint32_t(longestDelaySeconds * rate), offline());
    toneState_[0] = toneState_[1] = 0;
    fadeStep_ = float(1.0 / (crossFadeSeconds * rate));
    fading_ = primed_ = false;
    for (Smoothed* s : {&feedback_, &toneCoefficient_, &mix_})
        s->setCoefficient(smoothingCoefficient(0.02, rate));
}

double Delay::tempo() const {
    double bpm = 0;
    if (!musicalContext(&bpm, nullptr, nullptr, nullptr, nullptr, nullptr) ||
        !std::isfinite(bpm) || bpm <= 0)
        return fallbackTempo;
    return std::max(bpm, 20.0);
}

float Delay::targetDelay() const {
    double seconds = beatsForDivision(value(division)) * 60.0 / tempo();
    return float(std::clamp(seconds * rate_, 1.0, double(lines_[0].capacity() - 1)));
}

void Delay::process(const float* const in[2], float* const out[2], uint32_t frames,
                    const TimeStamp&) {
    const float target = targetDelay();
    if (!primed_) {
        delay_ = target;
        primed_ = true;
    } else if (!fading_ && target != delay_) {
        nextDelay_ = target;
        fade_ = 0;
        fading_ = true;
    }
    feedback_.setTarget(value(feedback) * 0.01f);
    toneCoefficient_.setTarget(
        float(1.0 - std::exp(-2.0 * std::numbers::pi * value(tone) / rate_)));
    mix_.setTarget(value(mix) * 0.01f);
    // Stretches whose read positions are located ahead in one vector pass; then the
    // frame loop around the one serial step, the echo's low-pass, has both channels'
    // chains side by side with the reads, writes and output mix to overlap them. The
    // state stays in locals.
    constexpr uint32_t longest = DelayLine::longestStretch;
    float feedback[longest], tone[longest], wet[longest], fades[longest];
    DelayLine::Reads now, next;
    float state[2] = {toneState_[0], toneState_[1]};
    float delay = delay_, fade = fade_;
    bool fading = fading_;
    for (uint32_t pos = 0; pos < frames;) {
        uint32_t count = std::min(frames - pos, longest);
        bool faded = false;
        for (uint32_t i = 0; fading && i < count; ++i) {
            fades[i] = fade;
            if ((fade += fadeStep_) >= 1.0f) {  // the new time holds from the next frame on
                count = i + 1;
                faded = true;
            }
        }
        feedback_.fill(feedback, count);
        toneCoefficient_.fill(tone, count);
        mix_.fill(wet, count);
        lines_[0].locate(delay, now, count);  // both lines are written alike
        if (fading) lines_[0].locate(nextDelay_, next, count);
        // Compiled once for a fade and once without, so that the loop tests nothing.
        auto run = [&](auto crossFading) {
            for (uint32_t i = 0; i < count; ++i) {
                const float x[2] = {in[0][pos + i], in[1][pos + i]};
                for (int c = 0; c < 2; ++c) {
                    float echo = lines_[c].read(now, i);
                    if constexpr (crossFading) echo += (lines_[c].read(next, i) - echo) * fades[i];
                    state[c] += (echo - state[c]) * tone[i];
                    lines_[c].write(i, x[c] + state[c] * feedback[i]);
                    out[c][pos + i] = x[c] + (echo - x[c]) * wet[i];  // may be the input's memory
                }
            }
        };
        if (fading) run(std::true_type{});
        else run(std::false_type{});
        for (auto& line : lines_) line.advance(count);
        if (faded) {
            delay = nextDelay_;
            fading = false;
        }
        pos += count;
    }
    toneState_[0] = state[0];
    toneState_[1] = state[1];
    delay_ = delay;
    fade_ = fade;
    fading_ = fading;
}

}  // namespace tb::platform::builtin
