#pragma once
// The component registry: every plug-in the host can instantiate, from all backends.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/units/Unit.h"

namespace tb::platform {

struct ComponentDescription {
    FourCC type = 0;
    FourCC subtype = 0;
    FourCC maker = 0;
    uint32_t flags = 0;
    uint32_t flagsMask = 0;
    bool operator==(const ComponentDescription&) const = default;
};

// True when every non-zero field of `pattern` equals that of `description`.
bool matches(const ComponentDescription& pattern, const ComponentDescription& description);

class ComponentProvider;

struct Component {
    ComponentDescription description;
    std::string name;        // "Maker: Name"
    std::string identifier;  // the backend's own key, e.g. an LV2 URI
    ComponentProvider* provider = nullptr;
};

namespace instantiate {
constexpr uint32_t outOfProcess = 1;  // load isolated where the plug-in supports it
}

// Completes on any thread with a unit, or an error describing why there is none.
using InstantiateCompletion =
    std::function<void(std::shared_ptr<Unit> unit, std::optional<Error> error)>;

class ComponentProvider {
public:
    virtual ~ComponentProvider() = default;
    // The provider's components; called once, from the thread that first needs them.
    virtual std::vector<Component> components() = 0;
    virtual void instantiate(const Component& component, uint32_t options,
                             InstantiateCompletion completion) = 0;
};

class Registry {
public:
    explicit Registry(std::vector<std::shared_ptr<ComponentProvider>> providers);

    // The next component after `previous` (null to start) that matches `pattern`,
    // or null when the search is over.
    const Component* findNext(const Component* previous, const ComponentDescription& pattern);
    Status description(const Component* component, ComponentDescription& out) const;
    Status copyName(const Component* component, std::optional<std::string>& name) const;

    // Instantiates the first component matching `description`.
    void instantiate(const ComponentDescription& description, uint32_t options,
                     InstantiateCompletion completion);

private:
    const std::vector<Component>& all();

    std::vector<std::shared_ptr<ComponentProvider>> providers_;
    std::once_flag loaded_;
    std::vector<Component> components_;
};

}  // namespace tb::platform
