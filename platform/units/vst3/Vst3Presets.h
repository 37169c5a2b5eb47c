#pragma once
// VST3 presets as `.vstpreset` files, where other hosts keep them: the player's under
// ~/.vst3/presets/<vendor>/<plug-in>/, the plug-in's own under the system folders'
// presets (/usr/share/vst3/presets, /usr/local/share/vst3/presets). A file holds the
// class id and the component's and controller's streams, which a unit's full state
// carries as "component" and "controller".
#include <string>
#include <vector>

#include "platform/units/Presets.h"

namespace tb::platform::vst3 {

class Vst3Presets : public PresetFormat {
public:
    // `player` is where the player's go; `shipped` are read only. Any thread.
    explicit Vst3Presets(std::string player = defaultPlayerFolder(), std::vector<std::string> shipped = defaultShippedFolders());
    std::vector<Preset> presets(const Component& component) override;
    std::optional<Error> read(const Component& component, const Preset& preset, PropertyDict& state) override;
    std::optional<Error> save(const Component& component, const std::string& name, const PropertyDict& state) override;
    std::optional<Error> remove(const Component& component, const Preset& preset) override;

    static std::string defaultPlayerFolder();
    static std::vector<std::string> defaultShippedFolders();

private:
    std::string player_;
    std::vector<std::string> shipped_;
};

// A .vstpreset file's bytes for a class and a full state, and back: the state's
// "component" and "controller" streams, or none when the bytes are no preset of
// `classId`. Any thread.
Bytes presetFile(const std::string& classId, const PropertyDict& state);
std::optional<PropertyDict> presetState(const Bytes& file, const std::string& classId);

}  // namespace tb::platform::vst3
