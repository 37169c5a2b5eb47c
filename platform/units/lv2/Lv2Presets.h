#pragma once
// LV2 presets: the pset:Preset resources of a plug-in, wherever their bundles are,
// and the player's presets as preset bundles in ~/.lv2, written by lilv the way other
// LV2 hosts write theirs, so that each host lists the others'.
#include <string>

#include "platform/units/Presets.h"

namespace tb::platform::lv2 {

class Lv2Presets : public PresetFormat {
public:
    // `path` is the LV2 path the plug-ins were found on; `userFolder` where the
    // player's bundles go (and are read from, on the path or not), ~/.lv2 when empty.
    explicit Lv2Presets(std::string path, std::string userFolder = {});

    // Each call reads the bundles afresh, in a lilv world of its own. Any thread but
    // the audio ones; blocks on files.
    std::vector<Preset> presets(const Component& component) override;
    std::optional<Error> read(const Component& component, const Preset& preset,
                              PropertyDict& state) override;
    std::optional<Error> save(const Component& component, const std::string& name,
                              const PropertyDict& state) override;
    std::optional<Error> remove(const Component& component, const Preset& preset) override;

    const std::string& userFolder() const { return userFolder_; }

private:
    std::string path_;
    std::string userFolder_;
};

}  // namespace tb::platform::lv2
