/*
 * Offers the built-in units to the host as one component provider. A constant table ties each
 * unit's codes, name and identifier to a function that constructs it; components() lists that
 * table and make() searches it by identifier. Instantiation either calls make() and completes
 * before returning, or creates the unit in a shared helper from a detached thread and completes
 * there.
 */
#include "platform/units/builtin/BuiltinProvider.h"

#include <thread>

#include "platform/units/builtin/Compressor.h"
#include "platform/units/builtin/Delay.h"
#include "platform/units/builtin/FilterEq.h"
#include "platform/units/builtin/BuiltinPresets.h"
#include "platform/units/builtin/Gain.h"
#include "platform/units/builtin/Reverb.h"
#include "platform/units/builtin/Synth.h"
#include "platform/units/isolated/IsolatedUnit.h"

namespace tb::platform::builtin {

namespace {

struct Entry {
    FourCC type;
    FourCC subtype;
    const char* name;
    const char* identifier;
    // A plain function pointer, so the table needs no captured state; construct<T> supplies one
    // per unit class and converts the result to the base pointer.
    std::shared_ptr<Unit> (*make)();
};

template <typename T>
std::shared_ptr<Unit> construct() {
    return std::make_shared<T>();
}

const Entry entries[] = {
    {kind::instrument, fourcc("syn1"), "Tonebench: Synth", "tonebench.synth", construct<Synth>},
    {kind::effect, fourcc("dly1"), "Tonebench: Delay", "tonebench.delay", construct<Delay>},
    {kind::effect, fourcc("rvb1"), "Tonebench: Reverb", "tonebench.reverb", construct<Reverb>},
    {kind::effect, fourcc("flt1"), "Tonebench: Filter", "tonebench.filter", construct<FilterEq>},
    {kind::effect, fourcc("cmp1"), "Tonebench: Compressor", "tonebench.compressor", construct<Compressor>},
    {kind::effect, fourcc("gan1"), "Tonebench: Gain", "tonebench.gain", construct<Gain>},
};

class BuiltinProvider final : public ComponentProvider {
public:
    std::vector<Component> components() override {
        std::vector<Component> out;
        // Each component carries a raw pointer to this provider, which stays valid because
        // provider() holds a static reference to it.
        for (const auto& e : entries)
            out.push_back({{e.type, e.subtype, maker, 0, 0}, e.name, e.identifier, this, {}});
        return out;
    }

    // Built-in units are cheap to make, so in process they complete at once on the
    // caller's thread. They run isolated only in a helper they share with a strip's
    // plug-ins: one of their own would cost a process for the program's own code.
    void instantiate(const Component& component, const Hosting& hosting, InstantiateCompletion completion) override {
        // Isolation without a shared helper falls through to the in-process path below.
        if (hosting.isolated && hosting.shared) {
            isolated::UnitSpec spec{"builtin", component.identifier, component.name,
                                    component.description.type == kind::instrument ? 0u : 1u, 1, std::nullopt};
            // Everything is captured by value because component and hosting are references that
            // may be gone once this call returns. The copy of hosting.shared keeps the helper's
            // handle alive through create(), and the completion runs on this new thread, not the
            // caller's.
            std::thread([spec, shared = hosting.shared, completion = std::move(completion)] {
                std::optional<Error> error;
                std::shared_ptr<Unit> unit = isolated::IsolatedUnit::create(spec, shared.get(), error);
                completion(std::move(unit), std::move(error));
            }).detach();
            return;
        }
        std::optional<Error> error;
        std::shared_ptr<Unit> unit = make(component.identifier, error);
        completion(std::move(unit), std::move(error));
    }

    PresetFormat* presetFormat() override { return &presets_; }

private:
    BuiltinPresets presets_;
};

}  // namespace

// Leaves the error untouched on success. Running out of memory is reported as an error, while
// other exceptions from a constructor pass to the caller.
std::shared_ptr<Unit> make(const std::string& identifier, std::optional<Error>& error) {
    for (const auto& e : entries) {
        if (identifier != e.identifier) continue;
        try {
            return e.make();
        } catch (const std::bad_alloc&) {
            error = Error{"Not enough memory for " + std::string(e.name) + ".", status::memFull};
            return nullptr;
        }
    }
    error = Error{"There is no built-in unit \"" + identifier + "\".", status::invalidProperty};
    return nullptr;
}

std::shared_ptr<ComponentProvider> provider() {
    // Built on the first call, which the language makes thread-safe, and shared by every later
    // one.
    static auto shared = std::make_shared<BuiltinProvider>();
    return shared;
}

}  // namespace tb::platform::builtin
