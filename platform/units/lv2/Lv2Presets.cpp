#include "platform/units/lv2/Lv2Presets.h"

#include <lv2/presets/presets.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <tuple>

#include "platform/units/CacheFile.h"
#include "platform/units/Registry.h"
#include "platform/units/lv2/Lv2World.h"

namespace tb::platform::lv2 {

namespace fs = std::filesystem;

namespace {

// The key the unit's full state keeps the plug-in's own state under, as a Turtle text.
constexpr const char* stateKey = "lv2";
constexpr const char* stateUri = "urn:tonebench:unit-state";
constexpr const char* rdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";

Error presetError(const std::string& name, const std::string& why) {
    return Error{"The preset " + quoted(name) + " " + why, status::invalidProperty};
}

struct Node {
    explicit Node(LilvNode* node) : node(node) {}
    ~Node() { lilv_node_free(node); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    LilvNode* node;
};

using State = std::unique_ptr<LilvState, decltype(&lilv_state_free)>;

// A world with the bundles on the path and the player's, every call into it under
// its lock.
struct PresetWorld {
    PresetWorld(const std::string& path, const std::string& user) : world(path) {
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(user, error)) {
            if (!fs::exists(entry.path() / "manifest.ttl", error)) continue;
            Node bundle(lilv_new_file_uri(world.lilv(), nullptr, (entry.path().string() + "/").c_str()));
            lilv_world_load_bundle(world.lilv(), bundle.node);
        }
    }
    const LilvPlugin* plugin(const std::string& uri) {
        Node node(lilv_new_uri(world.lilv(), uri.c_str()));
        return lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world.lilv()), node.node);
    }
    std::string text(const LilvNode* subject, const char* predicate) {
        Node p(lilv_new_uri(world.lilv(), predicate));
        Node value(lilv_world_get(world.lilv(), subject, p.node, nullptr));
        return value.node ? lilv_node_as_string(value.node) : std::string();
    }
    World world;
};

// How many port values and properties a state holds: a preset whose file could not
// be read is an empty one.
size_t contents(const LilvState* state) {
    size_t values = 0;
    lilv_state_emit_port_values(
        state, [](const char*, void* count, const void*, uint32_t, uint32_t) { ++*static_cast<size_t*>(count); },
        &values);
    return values + lilv_state_get_num_properties(state);
}

// A file name that stands as it is in a URI: letters, digits, '-' and '_' of the
// name, then a hash of the whole name, so that names differing elsewhere differ here.
std::string uriSafe(const std::string& name) {
    std::string out;
    for (unsigned char c : name) out += std::isalnum(c) || c == '-' || c == '_' ? char(c) : '_';
    return out.substr(0, 64) + "-" + hex(fnv1a(name)).substr(0, 8);
}

// lilv writes a state's Turtle with the prefixes of its own reader, which another
// host's reader does not know.
constexpr const char* prefixes =
    "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
    "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n\n";

bool writeFile(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    return bool(out);
}

bool inside(const std::string& file, const std::string& folder) {
    return !folder.empty() && file.starts_with(folder + "/");
}

// The preset's state, when it belongs to the component.
State presetState(PresetWorld& w, const Component& component, const Preset& preset) {
    Node node(lilv_new_uri(w.world.lilv(), preset.location.c_str()));
    lilv_world_load_resource(w.world.lilv(), node.node);
    State state(lilv_state_new_from_world(w.world.lilv(), w.world.urids.mapFeature(), node.node),
                &lilv_state_free);
    if (!state) return state;
    const LilvNode* owner = lilv_state_get_plugin_uri(state.get());
    if (!owner || component.identifier != lilv_node_as_uri(owner) || contents(state.get()) == 0) state.reset();
    return state;
}

}  // namespace

Lv2Presets::Lv2Presets(std::string path, std::string userFolder)
    : path_(std::move(path)), userFolder_(std::move(userFolder)) {
    if (userFolder_.empty())
        if (const char* home = std::getenv("HOME"); home && *home) userFolder_ = std::string(home) + "/.lv2";
}

std::vector<Preset> Lv2Presets::presets(const Component& component) {
    PresetWorld w(path_, userFolder_);
    std::lock_guard guard(w.world.lock);
    const LilvPlugin* plugin = w.plugin(component.identifier);
    if (!plugin) return {};
    Node presetClass(lilv_new_uri(w.world.lilv(), LV2_PRESETS__Preset));
    LilvNodes* related = lilv_plugin_get_related(plugin, presetClass.node);
    std::vector<Preset> own, player;
    LILV_FOREACH (nodes, i, related) {
        const LilvNode* node = lilv_nodes_get(related, i);
        lilv_world_load_resource(w.world.lilv(), node);
        Preset preset;
        preset.location = lilv_node_as_uri(node);
        preset.name = w.text(node, rdfsLabel);
        if (preset.name.empty()) preset.name = preset.location;  // a preset without a label
        Node bankKey(lilv_new_uri(w.world.lilv(), LV2_PRESETS__bank));
        Node bank(lilv_world_get(w.world.lilv(), node, bankKey.node, nullptr));
        if (bank.node) {
            preset.bank = w.text(bank.node, rdfsLabel);
            if (preset.bank.empty()) preset.bank = lilv_node_as_string(bank.node);
        }
        char* file = lilv_file_uri_parse(preset.location.c_str(), nullptr);
        preset.player = file && inside(file, userFolder_);
        lilv_free(file);
        (preset.player ? player : own).push_back(std::move(preset));
    }
    lilv_nodes_free(related);
    // lilv lists them in no order a player would know: by bank, then by name.
    auto order = [](const Preset& a, const Preset& b) { return std::tie(a.bank, a.name) < std::tie(b.bank, b.name); };
    std::sort(own.begin(), own.end(), order);
    std::sort(player.begin(), player.end(), order);
    own.insert(own.end(), player.begin(), player.end());
    return own;
}

std::optional<Error> Lv2Presets::read(const Component& component, const Preset& preset, PropertyDict& out) {
    PresetWorld w(path_, userFolder_);
    std::lock_guard guard(w.world.lock);
    State state = presetState(w, component, preset);
    if (!state) return presetError(preset.name, "cannot be read.");
    char* text = lilv_state_to_string(w.world.lilv(), w.world.urids.mapFeature(), w.world.urids.unmapFeature(),
                                      state.get(), stateUri, nullptr);
    if (!text) return presetError(preset.name, "cannot be read.");
    out = PropertyDict{{stateKey, std::string(text)}};
    lilv_free(text);
    return std::nullopt;
}

std::optional<Error> Lv2Presets::save(const Component& component, const std::string& name,
                                      const PropertyDict& unitState) {
    const auto it = unitState.find(stateKey);
    const std::string* text = it == unitState.end() ? nullptr : it->second.get<std::string>();
    if (!text) return presetError(name, "cannot be saved: the plug-in gave no state.");
    if (userFolder_.empty()) return presetError(name, "cannot be saved: HOME is not set.");
    // Saving over a name replaces the player's preset of that name.
    for (const Preset& existing : presets(component))
        if (existing.player && existing.name == name)
            if (auto error = remove(component, existing)) return error;

    const std::string file = uriSafe(name) + ".ttl";
    const fs::path bundle = fs::path(userFolder_) / (uriSafe(component.name) + "_" + uriSafe(name) + ".preset.lv2");
    std::string turtle;
    {
        PresetWorld w(path_, userFolder_);
        std::lock_guard guard(w.world.lock);
        State state(lilv_state_new_from_string(w.world.lilv(), w.world.urids.mapFeature(), text->c_str()),
                    &lilv_state_free);
        if (!state) return presetError(name, "cannot be saved: the plug-in's state cannot be read.");
        lilv_state_set_label(state.get(), name.c_str());
        // The preset is the bundle's file: its URI relative to the bundle is the file.
        Node bundleNode(lilv_new_file_uri(w.world.lilv(), nullptr, (bundle.string() + "/").c_str()));
        const std::string base = lilv_node_as_uri(bundleNode.node);
        char* written = lilv_state_to_string(w.world.lilv(), w.world.urids.mapFeature(),
                                             w.world.urids.unmapFeature(), state.get(),
                                             (base + file).c_str(), base.c_str());
        if (!written) return presetError(name, "cannot be saved: the plug-in's state cannot be written.");
        turtle = prefixes + std::string(written);
        lilv_free(written);
    }
    // The manifest says what a host needs to list the preset without reading it.
    const std::string manifest = prefixes + ("<" + file) + ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" +
                                 component.identifier + "> ;\n\trdfs:seeAlso <" + file + "> .\n";
    std::error_code error;
    fs::create_directories(bundle, error);
    if (error || !writeFile(bundle / file, turtle) || !writeFile(bundle / "manifest.ttl", manifest))
        return presetError(name, "cannot be written in " + bundle.string() + ".");
    return std::nullopt;
}

std::optional<Error> Lv2Presets::remove(const Component&, const Preset& preset) {
    if (!preset.player) return presetError(preset.name, "is the plug-in's own and cannot be deleted.");
    char* parsed = lilv_file_uri_parse(preset.location.c_str(), nullptr);
    const fs::path file = parsed ? parsed : "";
    lilv_free(parsed);
    const fs::path bundle = file.parent_path();
    // A bundle of one preset goes as a whole; one that holds more is left whole.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(bundle, error))
        if (entry.path().extension() == ".ttl" && entry.path().filename() != "manifest.ttl" && entry.path() != file)
            return presetError(preset.name, "cannot be deleted: its bundle " + bundle.string() + " holds others.");
    if (error || !inside(file.string(), userFolder_) || fs::remove_all(bundle, error) == 0 || error)
        return presetError(preset.name, "cannot be deleted.");
    return std::nullopt;
}

}  // namespace tb::platform::lv2
