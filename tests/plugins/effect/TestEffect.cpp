// A small deterministic effect for the format tests: a gain and a tremolo whose rate
// is given in cycles per beat of the host's tempo (120 BPM when the host gives none),
// after a fixed delay that it reports as its latency. Every format built from this
// code must give the same output, sample for sample, for the same input and
// parameters.
#include <cmath>

#include "DistrhoPlugin.hpp"

START_NAMESPACE_DISTRHO

namespace {

enum Params : uint32_t { kGain, kDepth, kRate, kParamCount };
constexpr uint32_t kLatency = 64;
constexpr double kDefaultTempo = 120.0;

}  // namespace

class TestEffect : public Plugin {
public:
    TestEffect() : Plugin(kParamCount, 0, 0) { setLatency(kLatency); }

protected:
    const char* getLabel() const override { return "TonebenchTestEffect"; }
    const char* getDescription() const override { return "A deterministic test tremolo."; }
    const char* getMaker() const override { return "Tonebench"; }
    const char* getLicense() const override { return "ISC"; }
    uint32_t getVersion() const override { return d_version(1, 0, 0); }
    int64_t getUniqueId() const override { return d_cconst('T', 'b', 'E', 'f'); }

    void initParameter(uint32_t index, Parameter& p) override {
        p.hints = kParameterIsAutomatable;
        switch (index) {
        case kGain: p.name = "Gain"; p.symbol = "gain"; p.ranges = {1.f, 0.f, 2.f}; break;
        case kDepth: p.name = "Depth"; p.symbol = "depth"; p.ranges = {0.5f, 0.f, 1.f}; break;
        case kRate: p.name = "Rate"; p.symbol = "rate"; p.unit = "per beat"; p.ranges = {1.f, 0.25f, 4.f}; break;
        }
    }

    float getParameterValue(uint32_t index) const override { return params_[index]; }
    void setParameterValue(uint32_t index, float value) override { params_[index] = value; }

    void activate() override {
        phase_ = 0;
        at_ = 0;
        for (auto& channel : delay_)
            for (float& s : channel) s = 0;
    }

    void run(const float** inputs, float** outputs, uint32_t frames) override {
        const TimePosition& time = getTimePosition();
        const double tempo = time.bbt.beatsPerMinute > 0 ? time.bbt.beatsPerMinute : kDefaultTempo;
        const double step = params_[kRate] * tempo / 60.0 / getSampleRate();
        for (uint32_t i = 0; i < frames; ++i) {
            const float tremolo = 1.f - params_[kDepth] * float(0.5 - 0.5 * std::cos(2 * M_PI * phase_));
            phase_ += step;
            if (phase_ >= 1.0) phase_ -= 1.0;
            for (uint32_t c = 0; c < 2; ++c) {
                const float delayed = delay_[c][at_];
                delay_[c][at_] = inputs[c][i];
                outputs[c][i] = delayed * params_[kGain] * tremolo;
            }
            at_ = (at_ + 1) % kLatency;
        }
    }

private:
    float params_[kParamCount] = {1.f, 0.5f, 1.f};
    double phase_ = 0;
    uint32_t at_ = 0;
    float delay_[2][kLatency] = {};

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TestEffect)
};

Plugin* createPlugin() { return new TestEffect(); }

END_NAMESPACE_DISTRHO
