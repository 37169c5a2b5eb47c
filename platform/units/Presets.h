#pragma once
// Presets: named full states of one component, the plug-in's own and the player's.
// A format that has presets of its own implements PresetFormat; every other component
// keeps the player's presets in the host's own folder (PresetFolder).
#include <optional>
#include <string>
#include <vector>

#include "platform/files/Property.h"

namespace tb::platform {

struct Component;
struct Error;

struct Preset {
    std::string name;
    std::string bank;      // empty where the format has no banks
    std::string location;  // the format's own key: a preset URI, a file
    bool player = false;   // saved by the player, who may delete it
    bool operator==(const Preset&) const = default;
};

// A format's presets. Any thread but the audio ones; every call blocks on files, so
// the host makes them off the main thread. Implementations allocate freely.
class PresetFormat {
public:
    virtual ~PresetFormat() = default;
    // The component's presets: its own first, by bank, then the player's.
    virtual std::vector<Preset> presets(const Component& component) = 0;
    // The full state the preset sets, in the form the component's units take it.
    virtual std::optional<Error> read(const Component& component, const Preset& preset,
                                      PropertyDict& state) = 0;
    // Saves `state` (a unit's full state) as the player's preset `name`, over any
    // of the same name.
    virtual std::optional<Error> save(const Component& component, const std::string& name,
                                      const PropertyDict& state) = 0;
    // Deletes one of the player's presets.
    virtual std::optional<Error> remove(const Component& component, const Preset& preset) = 0;
};

// A file name for any preset name: letters, digits, space, '-' and '_' stay, every other
// byte becomes %XX, so that no name reaches outside its folder or clashes with another.
std::string escapedFileName(const std::string& name);
std::string unescapedFileName(const std::string& file);

// The player's presets of formats without a place of their own, one binary property
// list a preset under <folder>/<component>/, where <folder> defaults to
// $XDG_DATA_HOME/tonebench/presets.
class PresetFolder : public PresetFormat {
public:
    explicit PresetFolder(std::optional<std::string> folder = std::nullopt);
    std::vector<Preset> presets(const Component& component) override;
    std::optional<Error> read(const Component& component, const Preset& preset,
                              PropertyDict& state) override;
    std::optional<Error> save(const Component& component, const std::string& name,
                              const PropertyDict& state) override;
    std::optional<Error> remove(const Component& component, const Preset& preset) override;

private:
    std::string folderOf(const Component& component) const;
    std::string folder_;
};

// The host's presets folder: $XDG_DATA_HOME/tonebench/presets, ~/.local/share when unset.
std::string defaultPresetFolder();

}  // namespace tb::platform
