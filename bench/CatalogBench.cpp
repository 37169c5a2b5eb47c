// The catalog scan of the installed plug-ins of every format (LV2_PATH, LADSPA_PATH,
// DSSI_PATH, CLAP_PATH, or the default locations): cold (no cache, the LV2 data loaded on one
// thread and on several) and warm (every bundle and file unchanged since the caches
// were written).
// Medians of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "catalog/Catalog.h"
#include "platform/units/builtin/BuiltinProvider.h"
#include "platform/units/clap/ClapFormat.h"
#include "platform/units/ladspa/LadspaFormat.h"
#include "platform/units/lv2/Lv2Provider.h"
#include "Median.h"

namespace {

namespace fs = std::filesystem;
using tb::platform::lv2::Lv2Provider;
using tb::platform::lv2::ProviderOptions;

constexpr int runs = 5;

struct Scan {
    double milliseconds = 0;
    size_t components = 0;
    std::map<std::string, size_t> perFormat;
};

// The LV2 provider and the registry are built anew for each call, so what one scan passes to the
// next goes through cacheFolder. main passes 1 share for the one-thread figure and 0 for the
// others.
Scan scanOnce(const std::string& cacheFolder, unsigned shares) {
    auto started = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<tb::platform::ComponentProvider>> providers = {
        tb::platform::builtin::provider(),
        std::make_shared<Lv2Provider>(ProviderOptions{std::nullopt, cacheFolder, shares, {}})};
    for (auto& provider : tb::platform::ladspa::providers(cacheFolder)) providers.push_back(provider);
    providers.push_back(tb::platform::clap::provider(cacheFolder));
    tb::platform::Registry registry(providers);
    size_t components = tb::scanCatalog(registry).size();
    // The clock is read here, before the counting below, so the figure covers building the
    // providers and scanning but not the tally.
    Scan scan{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
              components, {}};
    tb::platform::ComponentDescription any{};
    // findNext continues from the component it is given: null starts the walk, and a null result
    // ends it.
    for (auto* c = registry.findNext(nullptr, any); c; c = registry.findNext(c, any))
        ++scan.perFormat[c->format.empty() ? "built-in" : c->format];
    return scan;
}

}  // namespace

int main() {
    std::string cache = (fs::temp_directory_path() / "tonebench-bench-catalog").string();
    std::vector<double> serial, cold, warm;
    size_t components = 0;
    std::map<std::string, size_t> perFormat;
    for (int i = 0; i < runs; ++i) {
        // The order of the three scans matters. Each cold scan needs the folder removed just
        // before it, while the warm one follows without a removal and so finds the caches the
        // second scan wrote.
        fs::remove_all(cache);
        serial.push_back(scanOnce(cache, 1).milliseconds);
        fs::remove_all(cache);
        Scan first = scanOnce(cache, 0);
        cold.push_back(first.milliseconds);
        warm.push_back(scanOnce(cache, 0).milliseconds);
        // Overwritten in each round, so the printed counts are those of the last round's cold
        // scan.
        components = first.components;
        perFormat = first.perFormat;
    }
    fs::remove_all(cache);
    std::printf("catalog cold: %.1f ms, warm: %.1f ms, %zu components\n", tb::bench::median(cold), tb::bench::median(warm),
                components);
    for (const auto& [format, count] : perFormat) std::printf("  %s: %zu\n", format.c_str(), count);
    std::printf("catalog cold on one thread: %.1f ms (medians of %d runs)\n", tb::bench::median(serial), runs);
}
