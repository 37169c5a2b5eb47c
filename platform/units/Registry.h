#pragma once
// The component registry: every plug-in the host can instantiate, from all backends.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/units/Presets.h"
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
    std::string format;      // "LV2", "LADSPA", ...; empty for the built-in units
};

namespace isolated {
class SharedHelper;
}

// Where a new unit runs.
struct Hosting {
    // In a helper process rather than in this one, where the provider can.
    bool isolated = false;
    // The helper it shares with other units (its strip's); null: one of its own.
    std::shared_ptr<isolated::SharedHelper> shared;
};

// Completes on any thread with a unit, or an error describing why there is none.
using InstantiateCompletion =
    std::function<void(std::shared_ptr<Unit> unit, std::optional<Error> error)>;

class ComponentProvider {
public:
    virtual ~ComponentProvider() = default;
    // The provider's components; called once, from the thread that first needs them.
    virtual std::vector<Component> components() = 0;
    // Components installed since the last look, which `components` did not list; none
    // where a backend cannot gain any. Blocks while it looks; any thread but the main one.
    virtual std::vector<Component> added() { return {}; }
    virtual void instantiate(const Component& component, const Hosting& hosting,
                             InstantiateCompletion completion) = 0;
    // The format's own presets, or null when the player's presets folder is all it has.
    // Any thread; the provider keeps it for its lifetime.
    virtual PresetFormat* presetFormat() { return nullptr; }
};

class Registry {
public:
    explicit Registry(std::vector<std::shared_ptr<ComponentProvider>> providers);

    // The next component after `previous` (null to start) that matches `pattern`,
    // or null when the search is over. Any thread; a search that reaches a provider
    // not yet listed blocks while it scans.
    const Component* findNext(const Component* previous, const ComponentDescription& pattern);
    Status description(const Component* component, ComponentDescription& out) const;
    Status copyName(const Component* component, std::optional<std::string>& name) const;

    // Instantiates the first component matching `description`. One the registry does
    // not know may have been installed since: the providers look again, on a thread of
    // their own, before it fails. Any thread; blocks only for the providers' first scan.
    void instantiate(const ComponentDescription& description, const Hosting& hosting,
                     InstantiateCompletion completion);

private:
    // Shared with the threads that look again, which may outlive the registry. A
    // component stays where it is once listed, so that pointers to it stay valid.
    struct Known {
        std::vector<std::shared_ptr<ComponentProvider>> providers;
        // Providers are listed in order, each only when a search gets past the ones
        // before it: a search the built-in units answer scans no plug-in folder.
        std::mutex listing;
        std::atomic<size_t> listed{0};
        std::mutex mutex;  // guards the list as listings and rescans append to it
        std::deque<Component> components;
        std::unordered_map<const Component*, size_t> positions;
        // Rescans one at a time; a request that waited through one begun after it
        // was made takes that one's findings instead of scanning again.
        std::mutex rescanning;
        std::atomic<uint64_t> rescansBegun{0};

        void listAfter(size_t seen);
        void rescan();
        void add(ComponentProvider* provider, std::vector<Component> found);
        const Component* findNext(const Component* previous, const ComponentDescription& pattern);
    };
    std::shared_ptr<Known> known_ = std::make_shared<Known>();
};

}  // namespace tb::platform
