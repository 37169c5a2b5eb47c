#pragma once
// A unit's parameters: a fixed table of specifications and one atomic value each, so
// the main thread can change them while the render thread reads them.
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/files/Property.h"
#include "platform/units/Unit.h"

namespace tb::platform::builtin {

struct ParameterSpec {
    const char* name;
    float minimum;
    float maximum;
    float defaultValue;
    const char* unit = "";
};

class ParameterSet {
public:
    explicit ParameterSet(std::span<const ParameterSpec> specs);

    std::vector<Parameter> describe() const;
    uint32_t count() const { return uint32_t(specs_.size()); }
    // Out-of-range values clamp; unknown ids and non-finite values are ignored.
    void set(uint32_t id, float value);
    float get(uint32_t id) const { return id < count() ? values_[id].load() : 0.0f; }

    // The full state is {"parameters": {name: value}}, keyed by name so that a saved
    // state stays readable and survives reordering of the table.
    PropertyDict state() const;
    // Checks the whole dictionary before changing anything; unknown names are ignored.
    std::optional<Error> restore(const PropertyDict& state, const std::string& unitName);

private:
    std::span<const ParameterSpec> specs_;
    std::unique_ptr<std::atomic<float>[]> values_;
};

}  // namespace tb::platform::builtin
