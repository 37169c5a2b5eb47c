#pragma once
// Plug-ins whose instantiation, state, buses and rendering a rack test scripts.
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "catalog/Plugin.h"
#include "platform/units/Registry.h"

namespace tb::test {

struct UnitScript {
    uint32_t inputs = 1;
    uint32_t outputs = 1;
    bool inProcess = true;
    platform::Status renderStatus = 0;  // every render answers this
    platform::Status initStatus = 0;    // initialize answers this
    // Restoring state waits for this first, when set.
    std::optional<std::shared_future<void>> slowState;
};

class ScriptedUnit : public platform::Unit {
public:
    explicit ScriptedUnit(UnitScript script);

    platform::Status render(platform::RenderFlags* flags, const platform::TimeStamp& time,
                            uint32_t bus, uint32_t frames, platform::BufferList& list) override;
    std::optional<platform::Error> setFullState(const platform::PropertyDict& state) override;
    bool loadedInProcess() const override { return script_.inProcess; }
    // The state given to a save when set, else the default one.
    platform::PropertyDict fullState() const override { return state.value_or(Unit::fullState()); }
    // Asks the host as the plug-in would (hostRequest bits).
    void ask(uint32_t requests) { askHost(requests); }
    std::optional<platform::PropertyDict> state;

    std::atomic<int> renders{0};
    // Written off the main thread before the load resumes there.
    std::optional<platform::PropertyDict> restored;
    std::vector<double> formatRates;
    bool stateOnMain = false;
    bool formatOnMain = false;

protected:
    std::optional<platform::Error> acceptFormat(bool input, uint32_t bus, double rate,
                                                uint32_t channels) override;
    platform::Status prepare() override { return script_.initStatus; }

private:
    UnitScript script_;
};

enum class Completion { atOnce, held, error };

// Components of type, subtype and maker from the plug-ins added before the first
// search; how each instantiates may change at any time.
class ScriptedProvider : public platform::ComponentProvider {
public:
    void add(const Plugin& plugin, UnitScript script = {}, Completion completion = Completion::atOnce);
    UnitScript& script(const Plugin& plugin);
    void setCompletion(const Plugin& plugin, Completion completion);

    std::vector<platform::Component> components() override;
    void instantiate(const platform::Component& component, const platform::Hosting&,
                     platform::InstantiateCompletion completion) override;

    size_t held() const;
    // Completes the oldest held instantiation from another thread; the unit it made.
    std::weak_ptr<ScriptedUnit> release();
    std::vector<std::weak_ptr<ScriptedUnit>> made() const;

private:
    struct Entry {
        Plugin plugin;
        UnitScript script;
        Completion completion;
    };
    Entry& entry(platform::FourCC subtype);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<std::pair<UnitScript, platform::InstantiateCompletion>> held_;
    std::vector<std::weak_ptr<ScriptedUnit>> made_;
};

// Test plug-ins: codes from the name.
Plugin testPlugin(const char* name, bool instrument);

}  // namespace tb::test
