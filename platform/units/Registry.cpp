#include "platform/units/Registry.h"

namespace tb::platform {

bool matches(const ComponentDescription& pattern, const ComponentDescription& d) {
    return (!pattern.type || pattern.type == d.type) &&
           (!pattern.subtype || pattern.subtype == d.subtype) &&
           (!pattern.maker || pattern.maker == d.maker);
}

Registry::Registry(std::vector<std::shared_ptr<ComponentProvider>> providers)
    : providers_(std::move(providers)) {}

const std::vector<Component>& Registry::all() {
    std::call_once(loaded_, [this] {
        for (auto& provider : providers_) {
            for (auto& c : provider->components()) {
                c.provider = provider.get();
                components_.push_back(std::move(c));
            }
        }
    });
    return components_;
}

const Component* Registry::findNext(const Component* previous, const ComponentDescription& pattern) {
    const auto& list = all();
    size_t start = previous ? size_t(previous - list.data()) + 1 : 0;
    for (size_t i = start; i < list.size(); ++i)
        if (matches(pattern, list[i].description)) return &list[i];
    return nullptr;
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
    const Component* c = findNext(nullptr, description);
    if (!c || !description.type || !description.subtype || !description.maker) {
        completion(nullptr, Error{"The operation couldn't be completed. (No such audio unit.)",
                                  status::invalidProperty});
        return;
    }
    c->provider->instantiate(*c, options, std::move(completion));
}

}  // namespace tb::platform
