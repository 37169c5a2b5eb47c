#include "platform/units/Registry.h"

#include <thread>

namespace tb::platform {

bool matches(const ComponentDescription& pattern, const ComponentDescription& d) {
    return (!pattern.type || pattern.type == d.type) &&
           (!pattern.subtype || pattern.subtype == d.subtype) &&
           (!pattern.maker || pattern.maker == d.maker);
}

Registry::Registry(std::vector<std::shared_ptr<ComponentProvider>> providers) {
    known_->providers = std::move(providers);
}

void Registry::Known::add(ComponentProvider* provider, std::vector<Component> found) {
    std::lock_guard guard(mutex);
    for (auto& c : found) {
        c.provider = provider;
        components.push_back(std::move(c));
        positions.emplace(&components.back(), components.size() - 1);
    }
}

void Registry::Known::rescan() {
    const uint64_t ticket = rescansBegun;
    std::lock_guard guard(rescanning);
    if (rescansBegun != ticket) return;
    ++rescansBegun;
    for (auto& provider : providers) add(provider.get(), provider->added());
}

const Component* Registry::Known::findNext(const Component* previous, const ComponentDescription& pattern) {
    std::call_once(loaded, [this] {
        for (auto& provider : providers) add(provider.get(), provider->components());
    });
    std::lock_guard guard(mutex);
    size_t start = 0;
    if (previous) {
        auto at = positions.find(previous);
        if (at == positions.end()) return nullptr;
        start = at->second + 1;
    }
    for (size_t i = start; i < components.size(); ++i)
        if (matches(pattern, components[i].description)) return &components[i];
    return nullptr;
}

const Component* Registry::findNext(const Component* previous, const ComponentDescription& pattern) {
    return known_->findNext(previous, pattern);
}

Status Registry::description(const Component* component, ComponentDescription& out) const {
    if (!component) return status::paramError;
    out = component->description;
    return status::ok;
}

Status Registry::copyName(const Component* component, std::optional<std::string>& name) const {
    if (!component) return status::paramError;
    name = component->name;
    return status::ok;
}

void Registry::instantiate(const ComponentDescription& description, uint32_t options,
                           InstantiateCompletion completion) {
    auto noSuchUnit = [](const InstantiateCompletion& completion) {
        completion(nullptr, Error{"The operation couldn't be completed. (No such audio unit.)",
                                  status::invalidProperty});
    };
    if (!description.type || !description.subtype || !description.maker) return noSuchUnit(completion);
    if (const Component* c = known_->findNext(nullptr, description))
        return c->provider->instantiate(*c, options, std::move(completion));
    std::thread([known = known_, description, options, completion = std::move(completion), noSuchUnit] {
        known->rescan();
        const Component* c = known->findNext(nullptr, description);
        if (!c) return noSuchUnit(completion);
        c->provider->instantiate(*c, options, completion);
    }).detach();
}

}  // namespace tb::platform
