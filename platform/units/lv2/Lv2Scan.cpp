/*
 * Decides which LV2 plug-ins the host can run and describes them from their lilv data.
 * scanPlugins() passes each plug-in of a world to describePlugin(), which first rejects on
 * validity, binary and required features, then has describePort() classify the ports, and derives
 * the plug-in's type from what they add up to. Brand and bundle folders are gathered last, for
 * plug-ins that passed. Everything reads the caller's world, so its lock must be held throughout.
 */
#include "platform/units/lv2/Lv2Scan.h"

#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <cstring>

namespace tb::platform::lv2 {

bool hostProvides(const char* uri) {
    static const char* const provided[] = {
        LV2_URID__map, LV2_URID__unmap, LV2_OPTIONS__options, LV2_BUF_SIZE__boundedBlockLength,
        LV2_WORKER__schedule, LV2_LOG__log, LV2_CORE__isLive, LV2_STATE__loadDefaultState,
        // A property of the plug-in that some list as a feature.
        LV2_CORE__hardRTCapable,
    };
    for (const char* p : provided)
        if (std::strcmp(p, uri) == 0) return true;
    return false;
}

namespace {

// For nodes lilv still owns: the text is copied and a null node gives an empty string. takeText()
// is for nodes the caller must free.
std::string text(const LilvNode* node) {
    const char* s = node ? lilv_node_as_string(node) : nullptr;
    return s ? s : "";
}

std::string takeText(LilvNode* node) {
    std::string s = text(node);
    lilv_node_free(node);
    return s;
}

// A single unknown feature is enough to reject; a plug-in that requires none passes.
bool requiresOnlyProvided(const LilvPlugin* plugin) {
    LilvNodes* required = lilv_plugin_get_required_features(plugin);
    bool ok = true;
    LILV_FOREACH (nodes, i, required)
        if (!hostProvides(lilv_node_as_uri(lilv_nodes_get(required, i)))) ok = false;
    lilv_nodes_free(required);
    return ok;
}

bool binaryExists(const LilvPlugin* plugin) {
    const LilvNode* library = lilv_plugin_get_library_uri(plugin);
    if (!library) return false;
    // Null when the library is not a file URI, which then counts as no binary. The string is
    // lilv's to free, hence lilv_free().
    char* path = lilv_file_uri_parse(lilv_node_as_uri(library), nullptr);
    bool exists = path && access(path, R_OK) == 0;
    lilv_free(path);
    return exists;
}

std::string unitText(World& world, const LilvPort* port, const LilvPlugin* plugin) {
    LilvNodes* units = lilv_port_get_value(plugin, port, world.unit);
    std::string unit;
    if (units && lilv_nodes_size(units) > 0) {
        // Only the first unit counts, matched by the end of its URI: one ending in "#hz" shows as
        // "Hz". Other units leave the text empty.
        std::string uri = text(lilv_nodes_get_first(units));
        static const std::pair<const char*, const char*> known[] = {
            {"#db", "dB"}, {"#hz", "Hz"}, {"#ms", "ms"}, {"#pc", "%"}};
        for (auto [suffix, shown] : known)
            if (uri.ends_with(suffix)) unit = shown;
    }
    lilv_nodes_free(units);
    return unit;
}

// False when the port cannot be connected to anything the host has.
bool describePort(World& world, const LilvPlugin* plugin, uint32_t index, PortInfo& info) {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin, index);
    if (!port || !lilv_port_get_symbol(plugin, port)) return false;  // a gap in the indices
    info.index = index;
    info.symbol = text(lilv_port_get_symbol(plugin, port));
    info.name = takeText(lilv_port_get_name(plugin, port));
    bool input = lilv_port_is_a(plugin, port, world.inputPort);
    bool output = lilv_port_is_a(plugin, port, world.outputPort);
    // Neither input nor output, or both at once: the kind stays unused, and the port is acceptable
    // only if it may be left unconnected.
    if (input == output) return lilv_port_has_property(plugin, port, world.connectionOptional);
    if (lilv_port_is_a(plugin, port, world.audioPort)) {
        info.kind = input ? PortKind::audioIn : PortKind::audioOut;
    } else if (lilv_port_is_a(plugin, port, world.controlPort)) {
        info.kind = input ? PortKind::controlIn : PortKind::controlOut;
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range(plugin, port, &def, &min, &max);
        // Gaps are filled from what is there. With a minimum of 20 and nothing else, the default
        // becomes 20 and the maximum 1, which the check below raises to 20.
        info.minimum = min ? lilv_node_as_float(min) : 0.f;
        info.maximum = max ? lilv_node_as_float(max) : 1.f;
        info.defaultValue = def ? lilv_node_as_float(def) : info.minimum;
        // The minimum is mended first, as the maximum and the default fall back on it. A value
        // that is not a number reads as NaN and is caught here too.
        if (!std::isfinite(info.minimum)) info.minimum = 0;
        if (!std::isfinite(info.maximum) || info.maximum < info.minimum) info.maximum = info.minimum;
        if (!std::isfinite(info.defaultValue)) info.defaultValue = info.minimum;
        lilv_node_free(def);
        lilv_node_free(min);
        lilv_node_free(max);
        info.unit = unitText(world, port, plugin);
        auto has = [&](const LilvNode* property) { return lilv_port_has_property(plugin, port, property); };
        // Stepped wins over logarithmic. A logarithmic port whose range starts at 0 or below stays
        // linear, since a logarithm needs a positive start.
        if (has(world.integer) || has(world.toggled) || has(world.enumeration)) info.scale = Scale::stepped;
        else if (has(world.logarithmic) && info.minimum > 0) info.scale = Scale::logarithmic;
        // Latency can be marked by a port property or by a designation; either will do, but only
        // on an output.
        LilvNodes* designated = lilv_port_get_value(plugin, port, world.designation);
        info.latency = !input && (has(world.reportsLatency) ||
                                  (designated && lilv_nodes_contains(designated, world.latencyDesignation)));
        lilv_nodes_free(designated);
    } else if (lilv_port_is_a(plugin, port, world.atomPort)) {
        info.kind = input ? PortKind::atomIn : PortKind::atomOut;
        // Set for outputs too, so whoever looks for note input must check the kind as well, as
        // describePlugin() does.
        info.midi = lilv_port_supports_event(plugin, port, world.midiEvent);
        info.position = lilv_port_supports_event(plugin, port, world.timePosition);
    } else if (lilv_port_is_a(plugin, port, world.cvPort)) {
        info.kind = input ? PortKind::cvIn : PortKind::cvOut;
    } else {
        // A port of a type unknown here keeps the kind unused and is tolerated only when its
        // connection is optional.
        return lilv_port_has_property(plugin, port, world.connectionOptional);
    }
    return true;
}

std::string brandOf(World& world, const LilvPlugin* plugin) {
    // The author's name wins; the project's name is asked for only when that is empty, and with
    // neither the brand stays empty.
    std::string brand = takeText(lilv_plugin_get_author_name(plugin));
    if (!brand.empty()) return brand;
    LilvNode* project = lilv_plugin_get_project(plugin);
    if (project) {
        LilvNode* doapName = lilv_new_uri(world.lilv(), "http://usefulinc.com/ns/doap#name");
        brand = takeText(lilv_world_get(world.lilv(), project, doapName, nullptr));
        lilv_node_free(doapName);
        lilv_node_free(project);
    }
    return brand;
}

// The folder of a file URI, without its trailing slash.
std::string folderOf(const LilvNode* uri) {
    char* path = lilv_file_uri_parse(lilv_node_as_uri(uri), nullptr);
    std::filesystem::path file = std::filesystem::path(path ? path : "").lexically_normal();
    lilv_free(path);
    // Works for a bundle and for a file in it: /x/a.lv2/ and /x/a.lv2/a.ttl both give /x/a.lv2, as
    // the trailing slash makes the last component empty. A URI that is not a file gives an empty
    // string.
    return file.parent_path().string();
}

std::vector<std::string> bundlesOf(const LilvPlugin* plugin) {
    std::vector<std::string> bundles{folderOf(lilv_plugin_get_bundle_uri(plugin))};
    const LilvNodes* data = lilv_plugin_get_data_uris(plugin);
    LILV_FOREACH (nodes, i, data) {
        std::string folder = folderOf(lilv_nodes_get(data, i));
        // With /x/a.lv2 as its own bundle, data in /x/a.lv2/presets counts as /x/a.lv2. The added
        // slash keeps a neighbour such as /x/a.lv2b from matching.
        if (folder.starts_with(bundles[0] + "/")) folder = bundles[0];  // a subfolder of its own
        if (std::find(bundles.begin(), bundles.end(), folder) == bundles.end())
            bundles.push_back(std::move(folder));
    }
    return bundles;
}

}  // namespace

// Leaves out `plugin`, a pointer into one world, so that descriptions made in different worlds can
// compare equal.
bool PluginInfo::operator==(const PluginInfo& o) const {
    return uri == o.uri && name == o.name && brand == o.brand && type == o.type &&
           ports == o.ports && audioInputs == o.audioInputs && audioOutputs == o.audioOutputs &&
           defaultState == o.defaultState && bundles == o.bundles;
}

std::optional<PluginInfo> describePlugin(World& world, const LilvPlugin* plugin) {
    if (!lilv_plugin_verify(plugin) || !binaryExists(plugin) || !requiresOnlyProvided(plugin))
        return std::nullopt;
    PluginInfo info;
    info.plugin = plugin;
    info.uri = text(lilv_plugin_get_uri(plugin));
    info.name = takeText(lilv_plugin_get_name(plugin));
    if (info.uri.empty() || info.name.empty()) return std::nullopt;

    bool connectable = true;
    bool midiInput = false;
    // Stops at the first port that cannot be connected, which rejects the plug-in. Unused optional
    // ports are stored too, so in an accepted plug-in ports[p] is the port with index p.
    for (uint32_t p = 0, n = lilv_plugin_get_num_ports(plugin); p < n && connectable; ++p) {
        PortInfo port;
        connectable = describePort(world, plugin, p, port);
        if (port.kind == PortKind::audioIn) ++info.audioInputs;
        if (port.kind == PortKind::audioOut) ++info.audioOutputs;
        if (port.kind == PortKind::atomIn && port.midi) midiInput = true;
        info.ports.push_back(std::move(port));
    }
    if (!connectable || info.audioOutputs == 0) return std::nullopt;

    LilvNode* rdfType = lilv_new_uri(world.lilv(), LILV_NS_RDF "type");
    // Asks for the type statement itself, which also holds when the plug-in declares several
    // types.
    bool instrumentClass = lilv_world_ask(world.lilv(), lilv_plugin_get_uri(plugin), rdfType,
                                          world.instrumentPlugin);
    lilv_node_free(rdfType);
    // The order decides. The instrument class wins even with audio inputs; otherwise MIDI with no
    // audio input makes an instrument, MIDI with two audio inputs a music effect, and two audio
    // inputs alone an effect. With neither, the type stays 0.
    if (instrumentClass || (midiInput && info.audioInputs == 0)) info.type = kind::instrument;
    else if (midiInput) info.type = kind::musicEffect;
    else if (info.audioInputs > 0) info.type = kind::effect;

    LilvNode* loadDefault = lilv_new_uri(world.lilv(), LV2_STATE__loadDefaultState);
    // True whether the plug-in lists the feature as required or as optional.
    info.defaultState = lilv_plugin_has_feature(plugin, loadDefault);
    lilv_node_free(loadDefault);
    info.brand = brandOf(world, plugin);
    info.bundles = bundlesOf(plugin);
    return info;
}

std::vector<PluginInfo> scanPlugins(World& world) {
    std::vector<PluginInfo> found;
    const LilvPlugins* plugins = lilv_world_get_all_plugins(world.lilv());
    // Plug-ins the host cannot run are skipped silently. The list belongs to the world and is not
    // freed, and the `plugin` pointers in the results last only as long as that world.
    LILV_FOREACH (plugins, i, plugins)
        if (auto info = describePlugin(world, lilv_plugins_get(plugins, i))) found.push_back(std::move(*info));
    return found;
}

}  // namespace tb::platform::lv2
