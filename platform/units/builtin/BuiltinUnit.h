#pragma once
// What every built-in unit shares: its parameter table and state, the checks of a
// render call, stereo output buffers of its own, and (for effects) pulling the input.
#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "platform/units/Unit.h"
#include "platform/units/builtin/ParameterSet.h"

namespace tb::platform::builtin {

class BuiltinUnit : public Unit {
public:
    BuiltinUnit(std::string name, uint32_t inputBuses, std::span<const ParameterSpec> specs);

    std::vector<Parameter> parameters() const override { return parameters_.describe(); }
    float parameter(uint32_t id) const override { return parameters_.get(id); }
    void setParameter(uint32_t id, float value) override { parameters_.set(id, value); }
    PropertyDict fullState() const override { return parameters_.state(); }
    std::optional<Error> setFullState(const PropertyDict& state) override {
        return parameters_.restore(state, name_);
    }

    Status render(RenderFlags* flags, const TimeStamp& time, uint32_t bus, uint32_t frames,
                  BufferList& list) final;
    // Read when the unit prepares: told before it is initialized, it prepares for
    // rendering offline.
    void setOffline(bool offline) override { offline_.store(offline); }

protected:
    // Only stereo: the host always configures two non-interleaved channels.
    std::optional<Error> acceptFormat(bool input, uint32_t bus, double rate,
                                      uint32_t channels) override;
    Status prepare() final;
    void release() final;

    // Allocates the unit's own delay lines and voices for sampleRate(); called before
    // any render, and again whenever the unit is initialized anew.
    virtual void prepareProcessing(double rate, uint32_t maximumFrames) = 0;
    // Produces `frames` frames into out[0], out[1]. For effects in[] holds the input,
    // which may be the same memory as out[].
    virtual void process(const float* const in[2], float* const out[2], uint32_t frames,
                         const TimeStamp& time) = 0;

    float value(uint32_t id) const { return parameters_.get(id); }
    bool offline() const { return offline_.load(); }
    bool isEffect() const { return inputBusCount() > 0; }

private:
    std::string name_;
    ParameterSet parameters_;
    std::vector<float> output_[2];
    std::atomic<bool> offline_{false};
};

}  // namespace tb::platform::builtin
