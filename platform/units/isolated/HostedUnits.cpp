/*
 * Makes a unit from a format key and an identifier by passing both to the maker of that format.
 * LV2 takes a longer way: its URI is looked up in a Lilv world, and the worlds are cached by
 * search path, so that a second unit of the same path finds its world loaded. The cache has no
 * lock of its own, which ties the making of units to one thread. Finding a format's describer for
 * a scan needs none of this state.
 */
#include "platform/units/isolated/HostedUnits.h"

#include <map>

#include "platform/units/builtin/BuiltinProvider.h"
#include "platform/units/clap/ClapFormat.h"
#include "platform/units/clap/ClapUnit.h"
#include "platform/units/ladspa/LadspaFormat.h"
#include "platform/units/ladspa/LadspaUnit.h"
#include "platform/units/lv2/Lv2Scan.h"
#include "platform/units/lv2/Lv2Unit.h"
#include "platform/units/vst3/Vst3Format.h"
#include "platform/units/vst3/Vst3Unit.h"

namespace tb::platform::isolated {

namespace {

// One world per bundle search path, kept for the helper's life: its units come and go
// with the slots of a strip, and loading the descriptions again would take long.
std::shared_ptr<lv2::World> worldFor(const std::string& searchPath) {
    static std::map<std::string, std::shared_ptr<lv2::World>> worlds;
    auto& world = worlds[searchPath];
    // An empty path means the default locations and has its own entry in the map, under the empty
    // key.
    if (!world) world = std::make_shared<lv2::World>(searchPath.empty() ? std::nullopt : std::optional(searchPath));
    return world;
}

std::shared_ptr<Unit> makeLv2(const std::string& uri, const std::string& searchPath, std::optional<Error>& error) {
    auto world = worldFor(searchPath);
    std::optional<lv2::PluginInfo> info;
    {
        // The plugin pointer belongs to the world, so the lookup and the description share one
        // hold of its lock.
        std::lock_guard guard(world->lock);
        LilvNode* node = lilv_new_uri(world->lilv(), uri.c_str());
        // Lilv gives no node for a malformed URI; that case ends in the same error below as a
        // plug-in that is not found.
        const LilvPlugin* plugin =
            node ? lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world->lilv()), node) : nullptr;
        lilv_node_free(node);
        if (plugin) info = lv2::describePlugin(*world, plugin);
    }
    if (!info) {
        error = Error{"The plug-in \xE2\x80\x9C" + uri + "\xE2\x80\x9D is not installed.", status::invalidProperty};
        return nullptr;
    }
    return lv2::Lv2Unit::create(world, *info, error);
}

}  // namespace

std::shared_ptr<Unit> makeHostedUnit(const std::string& format, const std::string& identifier,
                                     const std::string& searchPath, std::optional<Error>& error) {
    if (format == "lv2") return makeLv2(identifier, searchPath, error);
    if (format == "builtin") return builtin::make(identifier, error);
    if (format == "ladspa") return ladspa::make(identifier, error);
    if (format == "dssi") return ladspa::makeDssi(identifier, error);
    if (format == "clap") return clap::make(identifier, error);
    if (format == "vst3") return vst3::make(identifier, error);
    error = Error{"The helper cannot host plug-ins of the format \xE2\x80\x9C" + format + "\xE2\x80\x9D.",
                  status::unsupportedOperation};
    return nullptr;
}

formats::Describe hostedDescriber(const std::string& format) {
    // LV2 and the built-in units are left out on purpose: for them the answer is null, as for an
    // unknown key.
    for (const formats::Format* f : {&ladspa::format(), &ladspa::dssiFormat(), &clap::format(), &vst3::format()})
        if (f->key == format) return f->describe;
    return nullptr;
}

}  // namespace tb::platform::isolated
