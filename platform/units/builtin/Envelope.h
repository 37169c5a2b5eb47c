#pragma once
// An ADSR envelope. The attack is a linear ramp from wherever the level is, so a
// retriggered or stolen voice never jumps; decay and release are exponential; a
// separate short fade silences a voice at once without a click.
#include <algorithm>

#include "platform/units/builtin/Smoothing.h"

namespace tb::platform::builtin {

struct EnvelopeTimes {
    float attack, decay, sustain, release;  // seconds, seconds, level 0..1, seconds
};

// Per-sample steps of an envelope, computed once per block and shared by all voices.
struct EnvelopeRates {
    EnvelopeRates() = default;
    EnvelopeRates(const EnvelopeTimes& times, double rate)
        : attackStep(float(1.0 / (std::max(times.attack, 0.001f) * rate))),
          decayCoefficient(smoothingCoefficient(times.decay, rate)),
          releaseCoefficient(smoothingCoefficient(times.release, rate)),
          sustain(times.sustain),
          fadeStep(float(1.0 / (fadeSeconds * rate))) {}

    static constexpr float fadeSeconds = 0.003f;
    float attackStep = 1, decayCoefficient = 1, releaseCoefficient = 1, sustain = 1, fadeStep = 1;
};

class Envelope {
public:
    enum class Stage { idle, attack, decay, release, fade };

    void start() { stage_ = Stage::attack; }
    void release() {
        if (stage_ != Stage::idle && stage_ != Stage::fade) stage_ = Stage::release;
    }
    void fade() {
        if (stage_ != Stage::idle) stage_ = Stage::fade;
    }
    void reset() {
        stage_ = Stage::idle;
        level_ = 0;
    }
    Stage stage() const { return stage_; }
    bool active() const { return stage_ != Stage::idle; }
    float level() const { return level_; }

    float next(const EnvelopeRates& r) {
        switch (stage_) {
        case Stage::idle: break;
        case Stage::attack:
            level_ += r.attackStep;
            if (level_ >= 1.0f) {
                level_ = 1.0f;
                stage_ = Stage::decay;
            }
            break;
        case Stage::decay:
            level_ += (r.sustain - level_) * r.decayCoefficient;
            if (r.sustain < silence && level_ < silence) reset();
            break;
        case Stage::release:
            level_ -= level_ * r.releaseCoefficient;
            if (level_ < silence) reset();
            break;
        case Stage::fade:
            level_ -= r.fadeStep;
            if (level_ <= 0) reset();
            break;
        }
        return level_;
    }

    static constexpr float silence = 1e-4f;  // -80 dB, where a release ends

private:
    Stage stage_ = Stage::idle;
    float level_ = 0;
};

}  // namespace tb::platform::builtin
