#pragma once
// The built-in units' own presets, and the player's in the host's presets folder.
#include "platform/units/Presets.h"

namespace tb::platform::builtin {

// Any thread but the audio ones; the player's presets block on files.
class BuiltinPresets : public PresetFormat {
public:
    std::vector<Preset> presets(const Component& component) override;
    std::optional<Error> read(const Component& component, const Preset& preset, PropertyDict& state) override;
    std::optional<Error> save(const Component& component, const std::string& name,
                              const PropertyDict& state) override;
    std::optional<Error> remove(const Component& component, const Preset& preset) override;

private:
    PresetFolder player_;
};

}  // namespace tb::platform::builtin
