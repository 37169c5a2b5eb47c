// The catalog scan of the installed plug-ins: how many there are and how long a
// fresh scan takes (a new registry each time, so the LV2 world is loaded anew).
#include <benchmark/benchmark.h>

#include "catalog/Catalog.h"
#include "platform/units/builtin/BuiltinProvider.h"
#include "platform/units/lv2/Lv2Provider.h"
#include "platform/units/system/SystemRegistry.h"

static void BM_FreshCatalogScan(benchmark::State& state) {
    size_t components = 0;
    for (auto _ : state) {
        tb::platform::Registry registry({tb::platform::builtin::provider(),
                                         std::make_shared<tb::platform::lv2::Lv2Provider>()});
        auto plugins = tb::scanCatalog(registry);
        components = plugins.size();
        benchmark::DoNotOptimize(plugins);
    }
    state.counters["components"] = double(components);
}
BENCHMARK(BM_FreshCatalogScan)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The system registry, all backends, once its lists are loaded: the walk and the sort.
static void BM_SystemCatalogRescan(benchmark::State& state) {
    size_t components = 0;
    for (auto _ : state) {
        auto plugins = tb::scanCatalog(tb::platform::systemRegistry());
        components = plugins.size();
        benchmark::DoNotOptimize(plugins);
    }
    state.counters["components"] = double(components);
}
BENCHMARK(BM_SystemCatalogRescan)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
