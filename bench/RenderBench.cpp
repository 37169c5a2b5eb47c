// The render cycle's own cost: all 19 slots hold units that do nothing, so what is
// measured is the engine's mixing, metering, clock and bookkeeping per block.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/Render.h"
#include "engine/EngineFixture.h"  // the device layer without devices

namespace {

using namespace tb;

class PassThrough : public platform::Unit {
public:
    PassThrough() : Unit(1, 1) {}
    platform::Status render(platform::RenderFlags*, const platform::TimeStamp&, uint32_t, uint32_t,
                            platform::BufferList&) override {
        return 0;
    }
};

void renderBlock(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    test::NoDevices devices;
    auto engine = engine::Render::create(devices);
    engine->graph().rate = 48000;
    std::vector<std::unique_ptr<PassThrough>> units;
    for (int s = 0; s < engine::slotCount; ++s) {
        units.push_back(std::make_unique<PassThrough>());
        engine->install(units.back().get(), s);
    }
    engine->setRun(1);
    std::vector<float> out[2] = {std::vector<float>(n), std::vector<float>(n)};
    platform::BufferListStorage<2> list;
    for (int c = 0; c < 2; ++c) list.buffers[c] = {1, n * 4, out[c].data()};
    double t = 0;
    for (auto _ : state) {
        platform::TimeStamp stamp{t, 0, 1};
        benchmark::DoNotOptimize(engine::Render::renderOutput(&engine->graph(), nullptr, &stamp, 0, n, &list.list));
        t += n;
    }
    // The time column is per block; this one is seconds per frame (printed with an SI prefix).
    state.counters["per_frame"] = benchmark::Counter(
        double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

BENCHMARK(renderBlock)->Arg(32)->Arg(256)->Arg(4096)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
