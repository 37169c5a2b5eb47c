#include "platform/units/lv2/Lv2Provider.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/units/isolated/IsolatedUnit.h"

#include "platform/units/lv2/Lv2Codes.h"
#include "platform/units/lv2/Lv2Unit.h"

namespace tb::platform::lv2 {

Lv2Provider::Lv2Provider(std::optional<std::string> lv2Path) : lv2Path_(std::move(lv2Path)) {}

void Lv2Provider::load() {
    std::call_once(loaded_, [this] {
        world_ = std::make_shared<World>(lv2Path_);
        std::lock_guard guard(world_->lock);
        std::vector<PluginInfo> found = scanPlugins(*world_);
        std::erase_if(found, [](const PluginInfo& info) { return info.type == 0; });
        std::vector<CodeRequest> requests;
        for (const auto& info : found) requests.push_back({info.uri, info.brand});
        std::vector<Codes> codes = assignCodes(requests);
        for (size_t i = 0; i < found.size(); ++i) {
            std::string brand = found[i].brand;
            if (brand.empty()) {
                for (int shift = 24; shift >= 0; shift -= 8)
                    brand += char((codes[i].maker >> shift) & 0xff);
            }
            Component c;
            c.description = {found[i].type, codes[i].subtype, codes[i].maker, 0, 0};
            c.name = brand + ": " + found[i].name;
            c.identifier = found[i].uri;
            components_.push_back(std::move(c));
            plugins_.emplace(found[i].uri, std::move(found[i]));
        }
    });
}

std::vector<Component> Lv2Provider::components() {
    load();
    return components_;
}

bool inProcessForced() {
    const char* value = std::getenv("TONEBENCH_IN_PROCESS");
    return value && *value && std::strcmp(value, "0") != 0;
}

namespace {

isolated::UnitSpec specFor(const PluginInfo& info, const std::optional<std::string>& lv2Path) {
    isolated::UnitSpec spec;
    spec.identifier = info.uri;
    spec.name = info.name;
    spec.inputBuses = info.type == kind::effect || info.type == kind::musicEffect ? 1 : 0;
    spec.outputBuses = 1;
    for (const PortInfo& p : info.ports)
        if (p.kind == PortKind::controlIn)
            spec.parameters.push_back({p.index, p.name, p.minimum, p.maximum, p.defaultValue, p.unit});
    spec.lv2Path = lv2Path;
    return spec;
}

}  // namespace

void Lv2Provider::instantiate(const Component& component, uint32_t options,
                              InstantiateCompletion completion) {
    load();
    auto it = plugins_.find(component.identifier);
    if (it == plugins_.end()) {
        completion(nullptr, Error{"The plug-in \xE2\x80\x9C" + component.name +
                                      "\xE2\x80\x9D is not installed.",
                                  status::invalidProperty});
        return;
    }
    const bool isolate = (options & instantiate::outOfProcess) && !inProcessForced();
    std::thread([world = world_, info = it->second, isolate, lv2Path = lv2Path_,
                 completion = std::move(completion)] {
        std::optional<Error> error;
        std::shared_ptr<Unit> unit;
        if (isolate) unit = isolated::IsolatedUnit::create(specFor(info, lv2Path), error);
        else unit = Lv2Unit::create(world, info, error);
        completion(std::move(unit), std::move(error));
    }).detach();
}

}  // namespace tb::platform::lv2
