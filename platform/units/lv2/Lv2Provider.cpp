/*
 * Turns scanned LV2 plug-ins into registry components and starts units from them. The queries and
 * instantiate() go through load(), which scans once; added() scans again and appends what is new.
 * Both feed adopt(), which grows found_ and byUri_ under mutex_ without reordering them, so an
 * index stays good. instantiate() looks the URI up there and leaves the start to a detached
 * thread, which asks for an isolated unit or builds one in the lilv world the live units share.
 */
#include "platform/units/lv2/Lv2Provider.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/units/isolated/IsolatedUnit.h"
#include "platform/units/lv2/Lv2Cache.h"
#include "platform/units/lv2/Lv2Codes.h"
#include "platform/units/lv2/Lv2Unit.h"

namespace tb::platform::lv2 {

Lv2Provider::Lv2Provider(std::optional<std::string> lv2Path)
    : Lv2Provider(ProviderOptions{std::move(lv2Path), defaultCacheFolder(), 0, {}}) {}

// Members initialise in declaration order: options_ must stay ahead of path_, which is worked out
// from it, and path_ ahead of presets_.
Lv2Provider::Lv2Provider(ProviderOptions options)
    : options_(std::move(options)), path_(effectivePath(options_.lv2Path)) {
    // An empty folder name counts as none, so loadCatalog() gets no cache folder.
    if (options_.cacheFolder && options_.cacheFolder->empty()) options_.cacheFolder.reset();
    unitWorld_->path = path_;
}

Catalog Lv2Provider::scan() const {
    Catalog catalog = loadCatalog({path_, options_.cacheFolder, options_.shares, options_.runShare});
    std::erase_if(catalog.plugins, [](const PluginInfo& info) { return info.type == 0; });
    return catalog;
}

std::vector<Component> Lv2Provider::adopt(std::vector<PluginInfo> plugins) {
    const size_t known = found_.size();
    for (auto& info : plugins)
        if (!byUri_.contains(info.uri)) {
            // The size before the push is the index the plug-in is about to get. A URI listed
            // twice in one scan is taken once, the first time.
            byUri_.emplace(info.uri, found_.size());
            found_.push_back(std::move(info));
        }
    // Codes are assigned over the whole set, as a fresh start with these plug-ins would.
    std::vector<CodeRequest> requests;
    for (const auto& info : found_) requests.push_back({info.uri, info.brand});
    // codes[i] belongs to found_[i], as the requests follow that order. Only entries from `known`
    // on are used; components handed out earlier keep their codes.
    std::vector<Codes> codes = assignCodes(requests);
    std::vector<Component> adopted;
    for (size_t i = known; i < found_.size(); ++i) {
        std::string brand = found_[i].brand;
        if (brand.empty()) {
            // Without a brand, the maker code is spelled out from its highest byte down:
            // 0x41626364 gives "Abcd".
            for (int shift = 24; shift >= 0; shift -= 8)
                brand += char((codes[i].maker >> shift) & 0xff);
        }
        Component c;
        c.description = {found_[i].type, codes[i].subtype, codes[i].maker, 0, 0};
        c.name = brand + ": " + found_[i].name;
        c.identifier = found_[i].uri;
        c.format = "LV2";
        adopted.push_back(std::move(c));
    }
    return adopted;
}

void Lv2Provider::load() {
    // Concurrent first callers wait here until the scan is done. mutex_ is taken only after it,
    // for the short merge.
    std::call_once(loaded_, [this] {
        Catalog catalog = scan();
        std::lock_guard guard(mutex_);
        report_ = catalog.report;
        components_ = adopt(std::move(catalog.plugins));
    });
}

std::vector<Component> Lv2Provider::components() {
    load();
    std::lock_guard guard(mutex_);
    return components_;
}

std::vector<Component> Lv2Provider::added() {
    // The first scan comes first, so its plug-ins count as known and are not returned as added.
    load();
    // Held across the whole scan and taken before mutex_; keep that order. Since mutex_ is not
    // held while files are read, components() and instantiate() need not wait for a rescan.
    std::lock_guard rescan(rescanning_);
    Catalog catalog = scan();
    std::lock_guard guard(mutex_);
    report_ = catalog.report;
    std::vector<Component> adopted = adopt(std::move(catalog.plugins));
    components_.insert(components_.end(), adopted.begin(), adopted.end());
    return adopted;
}

CatalogReport Lv2Provider::report() {
    load();
    std::lock_guard guard(mutex_);
    return report_;
}

std::shared_ptr<World> Lv2Provider::UnitWorld::get() {
    // Held while the world is made, so two threads starting units at once get the same one. The
    // weak pointer keeps no world alive by itself.
    std::lock_guard guard(mutex);
    std::shared_ptr<World> live = world.lock();
    if (!live) {
        live = std::make_shared<World>(path);
        world = live;
    }
    return live;
}

namespace {

isolated::UnitSpec specFor(const PluginInfo& info, const std::string& lv2Path) {
    isolated::UnitSpec spec;
    spec.format = "lv2";
    spec.identifier = info.uri;
    spec.name = info.name;
    // An instrument gets no input bus, even when it has audio inputs.
    spec.inputBuses = info.type == kind::effect || info.type == kind::musicEffect ? 1 : 0;
    spec.outputBuses = 1;
    spec.searchPath = lv2Path;
    return spec;
}

// The plug-in in the live world, whose bundles are loaded into it when it was
// installed after the world was made. Call with the world's lock held.
const LilvPlugin* pluginIn(World& world, const std::string& uri, const std::vector<std::string>& bundles) {
    LilvNode* node = lilv_new_uri(world.lilv(), uri.c_str());
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world.lilv()), node);
    if (!plugin) {
        for (const std::string& folder : bundles) {
            // A bundle URI must end in a slash, which the folders from the scan lack.
            LilvNode* bundle = lilv_new_file_uri(world.lilv(), nullptr, (folder + "/").c_str());
            lilv_world_load_bundle(world.lilv(), bundle);
            lilv_node_free(bundle);
        }
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world.lilv()), node);
    }
    lilv_node_free(node);
    return plugin;
}

}  // namespace

void Lv2Provider::instantiate(const Component& component, const Hosting& hosting,
                              InstantiateCompletion completion) {
    load();
    std::string missing = "The plug-in \xE2\x80\x9C" + component.name + "\xE2\x80\x9D is not installed.";
    std::optional<PluginInfo> found;
    {
        std::lock_guard guard(mutex_);
        auto known = byUri_.find(component.identifier);
        // Copied under the lock, since added() may grow found_ and move its elements once the lock
        // is gone.
        if (known != byUri_.end()) found = found_[known->second];
    }
    if (!found) {
        // An unknown plug-in is answered on the calling thread, before instantiate() returns.
        completion(nullptr, Error{missing, status::invalidProperty});
        return;
    }
    if (hosting.isolated) {
        // The helper loads the plug-in's data itself: this process needs only the scan's.
        std::thread([spec = specFor(*found, path_), shared = hosting.shared, completion = std::move(completion)] {
            std::optional<Error> error;
            std::shared_ptr<Unit> unit = isolated::IsolatedUnit::create(spec, shared.get(), error);
            completion(std::move(unit), std::move(error));
        }).detach();
        return;
    }
    std::thread([worlds = unitWorld_, uri = component.identifier, bundles = found->bundles, missing,
                 completion = std::move(completion)] {
        std::shared_ptr<World> world = worlds->get();
        std::optional<PluginInfo> info;
        {
            std::lock_guard guard(world->lock);
            const LilvPlugin* plugin = pluginIn(*world, uri, bundles);
            // Described afresh, because the scan's LilvPlugin pointer belongs to another world. A
            // binary removed since the scan leaves this empty and ends in the same error as an
            // unknown plug-in.
            if (plugin) info = describePlugin(*world, plugin);
        }
        // This thread lets go of the world before it answers: the caller may count
        // on the world going with the last unit.
        if (!info) {
            world.reset();
            completion(nullptr, Error{missing, status::invalidProperty});
            return;
        }
        std::optional<Error> error;
        std::shared_ptr<Unit> unit = Lv2Unit::create(std::move(world), *info, error);
        completion(std::move(unit), std::move(error));
    }).detach();
}

}  // namespace tb::platform::lv2
