#pragma once
// What the host knows of an installed LV2 plug-in: its kind, names and port layout.
#include <optional>
#include <string>
#include <vector>

#include "platform/units/Types.h"
#include "platform/units/lv2/Lv2World.h"

namespace tb::platform::lv2 {

enum class PortKind { audioIn, audioOut, controlIn, controlOut, atomIn, atomOut, cvIn, cvOut, unused };

struct PortInfo {
    uint32_t index = 0;
    PortKind kind = PortKind::unused;
    std::string symbol;
    std::string name;
    float minimum = 0;
    float maximum = 1;
    float defaultValue = 0;
    std::string unit;
    bool midi = false;      // an atom input that takes MIDI events
    bool position = false;  // an atom input that takes time:Position
};

struct PluginInfo {
    const LilvPlugin* plugin = nullptr;
    std::string uri;
    std::string name;
    std::string brand;  // author, else project; may be empty
    FourCC type = 0;  // 0 for a generator, which takes neither audio nor notes
    std::vector<PortInfo> ports;
    uint32_t audioInputs = 0;
    uint32_t audioOutputs = 0;
    bool defaultState = false;  // the plug-in wants its described default state restored
};

// Every plug-in of the world the host can run: audio output, every required feature
// provided, every port connectable, a binary that exists.
// Call with the world's lock held.
std::vector<PluginInfo> scanPlugins(World& world);
// One plug-in, as scanPlugins would list it; nothing when it would be left out.
std::optional<PluginInfo> describePlugin(World& world, const LilvPlugin* plugin);

// The features the host gives every instance.
bool hostProvides(const char* featureUri);

}  // namespace tb::platform::lv2
