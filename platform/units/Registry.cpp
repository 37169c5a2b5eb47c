/*
 * Finds components across the providers and starts units from them, over one list that grows while
 * it is in use. A search walks what is listed and, without a match there, has the next provider
 * listed and carries on from where it stopped. An instantiation with a complete description that
 * finds nothing starts a detached thread, which asks the providers for additions and searches once
 * more. The list and its locks sit in a shared object, so that thread can outlive the registry.
 */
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
        // A deque keeps references to its elements valid when it grows at the end, so an element's
        // address can serve as the key.
        positions.emplace(&components.back(), components.size() - 1);
    }
}

// Lists the provider after the first `seen`, unless another search already has.
void Registry::Known::listAfter(size_t seen) {
    std::lock_guard guard(listing);
    if (listed != seen) return;
    add(providers[seen].get(), providers[seen]->components());
    // Raised only after the components are in: a search that read the higher count earlier could
    // report the end without having seen them.
    listed = seen + 1;
}

void Registry::Known::rescan() {
    const uint64_t ticket = rescansBegun;
    std::lock_guard guard(rescanning);
    // What is new to a provider is only asked of the providers already listed.
    while (listed < providers.size()) listAfter(listed);
    // Two requests that arrive during the first rescan both hold ticket 1: the one that gets the
    // lock first scans and makes the count 2, the other sees 2 and returns.
    if (rescansBegun != ticket) return;
    ++rescansBegun;
    for (auto& provider : providers) add(provider.get(), provider->added());
}

const Component* Registry::Known::findNext(const Component* previous, const ComponentDescription& pattern) {
    size_t start = 0;
    for (;;) {
        // Read before the list is walked: if it already covers every provider, the walk below
        // misses none of their first listings.
        const size_t seen = listed;
        {
            std::lock_guard guard(mutex);
            if (previous) {
                auto at = positions.find(previous);
                if (at == positions.end()) return nullptr;
                start = at->second + 1;
                previous = nullptr;
            }
            for (; start < components.size(); ++start)
                if (matches(pattern, components[start].description)) return &components[start];
        }
        if (seen == providers.size()) return nullptr;
        listAfter(seen);
    }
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

void Registry::instantiate(const ComponentDescription& description, const Hosting& hosting,
                           InstantiateCompletion completion) {
    auto noSuchUnit = [](const InstantiateCompletion& completion) {
        completion(nullptr, Error{"The operation couldn't be completed. (No such audio unit.)",
                                  status::invalidProperty});
    };
    // A zero field matches anything, so a description with one could start an arbitrary component.
    if (!description.type || !description.subtype || !description.maker) return noSuchUnit(completion);
    if (const Component* c = known_->findNext(nullptr, description))
        return c->provider->instantiate(*c, hosting, std::move(completion));
    std::thread([known = known_, description, hosting, completion = std::move(completion), noSuchUnit] {
        known->rescan();
        const Component* c = known->findNext(nullptr, description);
        if (!c) return noSuchUnit(completion);
        c->provider->instantiate(*c, hosting, completion);
    }).detach();
}

}  // namespace tb::platform
