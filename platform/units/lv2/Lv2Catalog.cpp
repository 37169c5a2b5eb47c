#include "platform/units/lv2/Lv2Catalog.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/units/lv2/Lv2Cache.h"

namespace tb::platform::lv2 {

namespace {

// Runs `work(i)` for i in [0, count) on `shares` threads, the caller among them: the
// indices go to whichever thread asks next, so that the caller finishes the lot when
// no other thread ever runs a job.
struct Shares {
    size_t count = 0;
    std::function<void(size_t)> work;
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    size_t done = 0;

    void run() {
        for (size_t i; (i = next++) < count;) {
            work(i);
            std::lock_guard guard(mutex);
            if (++done == count) finished.notify_all();
        }
    }
};

void inShares(size_t count, unsigned shares, const ShareRunner& runShare,
              std::function<void(size_t)> work) {
    auto state = std::make_shared<Shares>();
    state->count = count;
    state->work = std::move(work);
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < shares && i < count; ++i) {
        auto job = [state] { state->run(); };
        if (runShare) runShare(job);
        else threads.emplace_back(job);
    }
    state->run();
    {
        std::unique_lock lock(state->mutex);
        state->finished.wait(lock, [&] { return state->done == state->count; });
    }
    for (auto& t : threads) t.join();
}

// A world holding one bundle: its manifest, and the data of the plug-ins asked about.
struct BundleWorld {
    World world{std::string()};  // an empty path: nothing but what is loaded below
    explicit BundleWorld(const std::string& folder) {
        LilvNode* uri = lilv_new_file_uri(world.lilv(), nullptr, (folder + "/").c_str());
        lilv_world_load_bundle(world.lilv(), uri);
        lilv_node_free(uri);
    }
    const LilvPlugins* plugins() { return lilv_world_get_all_plugins(world.lilv()); }
};

bool sameBundle(const std::string& folder, const std::string& bundle) {
    return folder == bundle || folder.starts_with(bundle + "/");
}

}  // namespace

std::vector<PluginInfo> scanBundles(const std::vector<std::string>& bundles, unsigned shares,
                                    const ShareRunner& runShare) {
    if (shares == 0) shares = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    // Plug-ins of a bundle that read the same files share a world: each still sees
    // exactly what it would alone, and such files are read once.
    std::vector<std::vector<std::vector<size_t>>> groups(bundles.size());
    std::vector<size_t> counts(bundles.size());
    inShares(bundles.size(), shares, runShare, [&](size_t b) {
        BundleWorld bundle(bundles[b]);
        std::map<std::vector<std::string>, std::vector<size_t>> byFiles;
        size_t index = 0;
        LILV_FOREACH (plugins, it, bundle.plugins()) {
            std::vector<std::string> files;
            const LilvNodes* data = lilv_plugin_get_data_uris(lilv_plugins_get(bundle.plugins(), it));
            LILV_FOREACH (nodes, n, data) files.emplace_back(lilv_node_as_uri(lilv_nodes_get(data, n)));
            std::sort(files.begin(), files.end());
            byFiles[files].push_back(index++);
        }
        counts[b] = index;
        for (auto& [files, members] : byFiles) groups[b].push_back(std::move(members));
    });
    struct Item {
        size_t bundle;
        const std::vector<size_t>* plugins;  // positions in the bundle's list, ascending
        size_t offset;                       // of the bundle's first plug-in in `found`
    };
    std::vector<Item> items;
    size_t total = 0;
    for (size_t b = 0; b < bundles.size(); ++b) {
        for (const auto& group : groups[b]) items.push_back({b, &group, total});
        total += counts[b];
    }
    std::vector<std::optional<PluginInfo>> found(total);
    inShares(items.size(), shares, runShare, [&](size_t i) {
        const Item& item = items[i];
        BundleWorld bundle(bundles[item.bundle]);
        std::lock_guard guard(bundle.world.lock);
        size_t index = 0;
        LILV_FOREACH (plugins, it, bundle.plugins()) {
            size_t at = index++;
            if (!std::binary_search(item.plugins->begin(), item.plugins->end(), at)) continue;
            auto& info = found[item.offset + at];
            info = describePlugin(bundle.world, lilv_plugins_get(bundle.plugins(), it));
            if (info) info->plugin = nullptr;
        }
    });

    std::vector<PluginInfo> all;
    for (auto& info : found)
        if (info) all.push_back(std::move(*info));
    // Stable: of two bundles holding one URI, the first on the path stays first.
    std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.uri < b.uri; });
    all.erase(std::unique(all.begin(), all.end(), [](auto& a, auto& b) { return a.uri == b.uri; }),
              all.end());
    return all;
}

Catalog loadCatalog(const CatalogOptions& options) {
    Catalog result;
    std::vector<Bundle> bundles = findBundles(options.path);
    result.report.bundles = bundles.size();
    std::string file = options.cacheFolder ? cacheFile(*options.cacheFolder, options.path) : "";
    std::optional<CatalogCache> cache;
    if (options.cacheFolder) cache = readCache(file, options.path);

    std::set<std::string> unchanged;
    if (cache) {
        std::map<std::string, const Bundle*> before;
        for (const Bundle& b : cache->bundles) before.emplace(b.folder, &b);
        for (const Bundle& b : bundles)
            if (auto it = before.find(b.folder); it != before.end() && *it->second == b)
                unchanged.insert(b.folder);
    }
    // A cached plug-in holds while every bundle its data came from is unchanged.
    auto inUnchanged = [&](const std::string& folder) {
        auto it = unchanged.upper_bound(folder);
        return it != unchanged.begin() && sameBundle(folder, *std::prev(it));
    };
    auto holds = [&](const PluginInfo& info) {
        return std::all_of(info.bundles.begin(), info.bundles.end(), inUnchanged);
    };
    std::set<std::string> rescan;
    for (const Bundle& b : bundles)
        if (!unchanged.count(b.folder)) rescan.insert(b.folder);
    if (cache) {
        for (const PluginInfo& info : cache->plugins)
            if (!holds(info) && unchanged.count(info.bundles[0])) rescan.insert(info.bundles[0]);
        for (PluginInfo& info : cache->plugins)
            if (!rescan.count(info.bundles[0]) && holds(info)) result.plugins.push_back(std::move(info));
    }
    result.report.rescannedBundles = rescan.size();
    result.report.cachedBundles = bundles.size() - rescan.size();

    if (!rescan.empty()) {
        std::vector<std::string> folders;
        for (const Bundle& b : bundles)
            if (rescan.count(b.folder)) folders.push_back(b.folder);
        for (auto& info : scanBundles(folders, options.shares, options.runShare)) {
            info.ports = {};  // described again when the plug-in is instantiated
            result.plugins.push_back(std::move(info));
        }
        std::stable_sort(result.plugins.begin(), result.plugins.end(),
                         [](auto& a, auto& b) { return a.uri < b.uri; });
        result.plugins.erase(std::unique(result.plugins.begin(), result.plugins.end(),
                                         [](auto& a, auto& b) { return a.uri == b.uri; }),
                             result.plugins.end());
        // The lilv worlds are gone: give their memory back to the system.
        malloc_trim(0);
    }
    bool stale = !cache || !rescan.empty() || cache->bundles.size() != unchanged.size();
    if (options.cacheFolder && stale)
        result.report.cacheWritten = writeCache(file, {options.path, bundles, result.plugins});
    return result;
}

}  // namespace tb::platform::lv2
