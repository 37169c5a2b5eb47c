#pragma once
// The LV2 plug-ins of a path, scanned in parallel and kept in the catalog cache:
// unchanged bundles are read from the cache, the others loaded anew. The result is
// the same, in content and order, whatever the number of worlds and with or without
// the cache.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/units/lv2/Lv2Scan.h"

namespace tb::platform::lv2 {

// Runs a job on some other thread, soon; the scan does the jobs no thread has taken.
using ShareRunner = std::function<void(std::function<void()> job)>;

struct CatalogOptions {
    std::string path;                     // LV2_PATH syntax
    std::optional<std::string> cacheFolder;  // none: neither read nor write a cache
    unsigned shares = 0;                  // lilv worlds at once; 0: one per core, at most 8
    ShareRunner runShare;                 // none: a thread of its own for each share
};

struct CatalogReport {
    size_t bundles = 0;
    size_t cachedBundles = 0;     // read from the cache
    size_t rescannedBundles = 0;  // whose plug-ins were loaded with lilv
    bool cacheWritten = false;
};

struct Catalog {
    // In URI order, without lilv handles or ports: what the catalog needs, no more.
    std::vector<PluginInfo> plugins;
    CatalogReport report;
};

// Blocks while it scans; any thread. The worlds it makes are gone when it returns.
Catalog loadCatalog(const CatalogOptions& options);

// The plug-ins of `bundles` (folders, in path order), in URI order; where two bundles
// hold the same URI, the first bundle's. Each plug-in is described in a world of its
// own that holds its bundle alone, so what one plug-in's files say never changes what
// another's description reads; `shares` threads (0: one per core, at most 8) take the
// plug-ins one by one. Any thread; blocks.
std::vector<PluginInfo> scanBundles(const std::vector<std::string>& bundles, unsigned shares,
                                    const ShareRunner& runShare);

}  // namespace tb::platform::lv2
