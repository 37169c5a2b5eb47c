#pragma once
// The LV2 catalog cache: what a scan found, per bundle, for one LV2 path, kept so that
// the next start reads the unchanged bundles instead of loading their data again.
#include <optional>
#include <string>
#include <vector>

#include "platform/units/lv2/Lv2Bundles.h"
#include "platform/units/lv2/Lv2Scan.h"

namespace tb::platform::lv2 {

struct CatalogCache {
    std::string path;              // the LV2 path it was made for
    std::vector<Bundle> bundles;   // as they were when scanned
    std::vector<PluginInfo> plugins;  // in URI order, without lilv handles or ports
};

// $XDG_CACHE_HOME/tonebench, else ~/.cache/tonebench; empty when neither is known.
std::string defaultCacheFolder();

// The file in `folder` that holds the cache of `path`.
std::string cacheFile(const std::string& folder, const std::string& path);

// The cache in `file`, or nothing when it is missing, truncated, corrupt, of another
// format or made for another path. Any thread.
std::optional<CatalogCache> readCache(const std::string& file, const std::string& path);

// Replaces `file` atomically; false when it cannot be written. Any thread.
bool writeCache(const std::string& file, const CatalogCache& cache);

}  // namespace tb::platform::lv2
