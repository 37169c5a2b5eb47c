/*
 * Keeps parameter values within their specified ranges and converts them to and from a dictionary
 * keyed by name. The constructor loads the defaults, and later changes go through set(), which
 * clamps them; restore() gathers and checks its numbers first, then calls set() for each.
 */
#include "platform/units/builtin/ParameterSet.h"

#include <algorithm>
#include <cmath>

namespace tb::platform::builtin {

// specs_ only views the table, so the table must outlive this object.
ParameterSet::ParameterSet(std::span<const ParameterSpec> specs)
    : specs_(specs), values_(std::make_unique<std::atomic<float>[]>(specs.size())) {
    for (size_t i = 0; i < specs.size(); ++i) values_[i].store(specs[i].defaultValue);
}

std::vector<Parameter> ParameterSet::describe() const {
    std::vector<Parameter> out;
    for (uint32_t i = 0; i < count(); ++i) {
        const auto& s = specs_[i];
        out.push_back({i, s.name, s.minimum, s.maximum, s.defaultValue, s.unit});
    }
    return out;
}

void ParameterSet::set(uint32_t id, float value) {
    if (id >= count() || !std::isfinite(value)) return;
    values_[id].store(std::clamp(value, specs_[id].minimum, specs_[id].maximum));
}

PropertyDict ParameterSet::state() const {
    PropertyDict values;
    for (uint32_t i = 0; i < count(); ++i) values[specs_[i].name] = double(get(i));
    PropertyDict state;
    state["parameters"] = std::move(values);
    return state;
}

std::optional<Error> ParameterSet::restore(const PropertyDict& state, const std::string& unitName) {
    auto it = state.find("parameters");
    const auto* values = it == state.end() ? nullptr : it->second.get<PropertyDict>();
    if (!values)
        return Error{"The state of " + unitName + " has no \"parameters\" dictionary.",
                     status::invalidProperty};
    // A parameter missing from the dictionary is not collected and keeps its current value.
    std::vector<std::pair<uint32_t, double>> found;
    for (uint32_t i = 0; i < count(); ++i) {
        auto v = values->find(specs_[i].name);
        if (v == values->end()) continue;
        std::optional<double> number;
        if (const auto* d = v->second.get<double>()) number = *d;
        else if (const auto* n = v->second.get<int64_t>()) number = double(*n);
        // Only NaN is refused here; an infinity passes and ends up at the nearest limit.
        if (!number || std::isnan(*number))
            return Error{"The parameter \"" + std::string(specs_[i].name) + "\" of " + unitName +
                             " is not a number.",
                         status::invalidProperty};
        found.emplace_back(i, *number);
    }
    // Clamped as double before narrowing: 1e300 does not fit a float, and set() would ignore an
    // infinity instead of using the maximum.
    for (auto [id, value] : found)
        set(id, float(std::clamp(value, double(specs_[id].minimum), double(specs_[id].maximum))));
    return std::nullopt;
}

}  // namespace tb::platform::builtin
