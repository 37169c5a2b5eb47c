#pragma once
// The presets of the rack's plug-ins: each plug-in's list, read off the main thread
// and kept until the player saves or deletes one; choosing a preset for a loaded slot;
// saving the slot's sound as the player's preset and deleting one. Main thread only.
//
// A preset comes in as a fresh instance loaded with the preset's state beside the
// playing one, which goes on sounding until the new one is ready; the swap fades the
// output out and in over a block each, so a plug-in that cannot take a state while it
// runs is never touched while it runs. A preset that cannot be read or that the
// plug-in refuses leaves the slot as it was.
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "catalog/Plugin.h"
#include "platform/tasks/Spawn.h"
#include "platform/units/Presets.h"
#include "platform/units/Registry.h"

namespace tb {

class Rack;

class RackPresets : public std::enable_shared_from_this<RackPresets> {
public:
    // `folder` keeps the player's presets of formats without a place of their own.
    static std::shared_ptr<RackPresets> create(std::shared_ptr<Rack> rack, platform::Registry& registry,
                                               std::shared_ptr<platform::PresetFormat> folder =
                                                   std::make_shared<platform::PresetFolder>());

    // The plug-in's presets as last read, or nothing while they are being read; the
    // first ask starts the reading, and `listed` is called when a list arrives. A
    // loaded instance gives the programs it keeps itself (a DSSI synth's), first.
    std::optional<std::vector<platform::Preset>> list(const Plugin& plugin,
                                                      std::shared_ptr<platform::Unit> loaded);
    // Reads the plug-in's presets again (another program may have saved some); the
    // list as last read stands meanwhile.
    void reread(const Plugin& plugin, std::shared_ptr<platform::Unit> loaded);
    // Whether the player has a preset of that name for the plug-in (as last read).
    bool hasPlayerPreset(const Plugin& plugin, const std::string& name);

    // Each ends with the rack's status line saying how it went, through its `changed`.
    void choose(int32_t index, const platform::Preset& preset);
    void save(int32_t index, const std::string& name);
    void remove(int32_t index, const platform::Preset& preset);

    // Whether no reading, choosing, saving or deleting is under way.
    bool idle() const;

    std::function<void()> listed = [] {};
    // Called with a slot whose editor was open when a preset replaced its instance.
    std::function<void(int32_t index)> reopenEditor = [](int32_t) {};

private:
    RackPresets(std::shared_ptr<Rack> rack, platform::Registry& registry,
                std::shared_ptr<platform::PresetFormat> folder);
    using Key = std::tuple<uint32_t, uint32_t, uint32_t>;
    static Key keyOf(const Plugin& plugin) { return {plugin.type, plugin.subtype, plugin.maker}; }
    // The component and the format that keeps its presets. Blocks for the registry's
    // first scan: background threads only.
    std::pair<const platform::Component*, platform::PresetFormat*> formatOf(const Plugin& plugin);
    void track(platform::AnyTaskHandle task);
    void report(const QString& message);

    static platform::Task<void> reading(std::shared_ptr<RackPresets> self, Plugin plugin,
                                        std::shared_ptr<platform::Unit> loaded);
    // A program the slot's instance keeps itself: selected in place, between blocks.
    static platform::Task<void> selecting(std::shared_ptr<RackPresets> self, int32_t index, platform::Preset preset,
                                          size_t program);
    static platform::Task<void> applying(std::shared_ptr<RackPresets> self, int32_t index, platform::Preset preset);
    static platform::Task<void> changing(std::shared_ptr<RackPresets> self, Plugin plugin, QString done,
                                         std::function<void(const platform::Component&, platform::PresetFormat&)> work,
                                         std::function<void()> succeeded);

    std::weak_ptr<Rack> rack_;
    platform::Registry& registry_;
    std::shared_ptr<platform::PresetFormat> folder_;
    std::map<Key, std::vector<platform::Preset>> lists_;
    std::map<Key, bool> reading_;
    std::vector<platform::AnyTaskHandle> tasks_;
};

}  // namespace tb
