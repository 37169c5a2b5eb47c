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
    Scale scale = Scale::linear;
    bool midi = false;      // an atom input that takes MIDI events
    bool position = false;  // an atom input that takes time:Position
    bool latency = false;   // a control output that reports the plug-in's latency in frames
    bool operator==(const PortInfo&) const = default;
};

struct PluginInfo {
    const LilvPlugin* plugin = nullptr;  // null once the world that scanned it is gone
    std::string uri;
    std::string name;
    std::string brand;  // author, else project; may be empty
    FourCC type = 0;  // 0 for a generator, which takes neither audio nor notes
    std::vector<PortInfo> ports;
    uint32_t audioInputs = 0;
    uint32_t audioOutputs = 0;
    bool defaultState = false;  // the plug-in wants its described default state restored
    // The bundle folders its data comes from, its own first.
    std::vector<std::string> bundles;
    bool operator==(const PluginInfo& other) const;
};

// What the host knows of one plug-in, or nothing when the host cannot run it: it needs
// audio output, every required feature provided, every port connectable and a binary
// that exists. Loads the plug-in's data into the world. Call with the world's lock held.
std::optional<PluginInfo> describePlugin(World& world, const LilvPlugin* plugin);

// Every plug-in of the world the host can run, in URI order. Call with the world's
// lock held.
std::vector<PluginInfo> scanPlugins(World& world);

// The features the host gives every instance.
bool hostProvides(const char* featureUri);

}  // namespace tb::platform::lv2
