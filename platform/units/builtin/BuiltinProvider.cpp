#include "platform/units/builtin/BuiltinProvider.h"

#include "platform/units/builtin/Compressor.h"
#include "platform/units/builtin/Delay.h"
#include "platform/units/builtin/FilterEq.h"
#include "platform/units/builtin/Gain.h"
#include "platform/units/builtin/Reverb.h"
#include "platform/units/builtin/Synth.h"

namespace tb::platform::builtin {

namespace {

struct Entry {
    FourCC type;
    FourCC subtype;
    const char* name;
    const char* identifier;
    std::shared_ptr<Unit> (*make)();
};

template <typename T>
std::shared_ptr<Unit> make() {
    return std::make_shared<T>();
}

const Entry entries[] = {
    {kind::instrument, fourcc("syn1"), "Tonebench: Synth", "tonebench.synth", make<Synth>},
    {kind::effect, fourcc("dly1"), "Tonebench: Delay", "tonebench.delay", make<Delay>},
    {kind::effect, fourcc("rvb1"), "Tonebench: Reverb", "tonebench.reverb", make<Reverb>},
    {kind::effect, fourcc("flt1"), "Tonebench: Filter", "tonebench.filter", make<FilterEq>},
    {kind::effect, fourcc("cmp1"), "Tonebench: Compressor", "tonebench.compressor", make<Compressor>},
    {kind::effect, fourcc("gan1"), "Tonebench: Gain", "tonebench.gain", make<Gain>},
};

class BuiltinProvider final : public ComponentProvider {
public:
    std::vector<Component> components() override {
        std::vector<Component> out;
        for (const auto& e : entries)
            out.push_back({{e.type, e.subtype, maker, 0, 0}, e.name, e.identifier, this});
        return out;
    }

    // Built-in units are cheap to make, so they complete at once on the caller's thread.
    void instantiate(const Component& component, uint32_t, InstantiateCompletion completion) override {
        for (const auto& e : entries) {
            if (component.identifier != e.identifier) continue;
            std::shared_ptr<Unit> unit;
            try {
                unit = e.make();
            } catch (const std::bad_alloc&) {
                completion(nullptr, Error{"Not enough memory for " + component.name + ".", status::memFull});
                return;
            }
            completion(std::move(unit), std::nullopt);
            return;
        }
        completion(nullptr, Error{"There is no built-in unit \"" + component.identifier + "\".",
                                  status::invalidProperty});
    }
};

}  // namespace

std::shared_ptr<ComponentProvider> provider() {
    static auto shared = std::make_shared<BuiltinProvider>();
    return shared;
}

}  // namespace tb::platform::builtin
