// What the recorder's worker spends per 20 ms tick at 48000 Hz: writing 960 frames
// (or a full 8192-frame chunk), with and without bringing the header up to date after
// each write and flushing once a second, which is what keeps a take whole on disk.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files/WavWriter.h"

namespace {

using tb::platform::WavWriter;

std::string scratchFile() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/tonebench-bench-" + std::to_string(::getpid()) + ".wav";
}

void tick(benchmark::State& state) {
    const uint32_t frames = uint32_t(state.range(0));
    const bool keepWhole = state.range(1) != 0;
    const std::string path = scratchFile();
    std::string error;
    auto file = WavWriter::create(path, 48000, error);
    if (!file) return state.SkipWithError(error.c_str());
    std::vector<float> left(frames, 0.25f), right(frames, -0.25f);
    int ticks = 0;
    for (auto _ : state) {
        file->write(left.data(), right.data(), frames, error);
        // One flush to the disk per second of audio, as the recorder does.
        if (keepWhole) file->updateHeader(++ticks % 50 == 0, error);
    }
    file->close(error);
    ::unlink(path.c_str());
    // Time per tick; this column is the worker's time per second of recorded audio.
    state.counters["per_audio_second"] = benchmark::Counter(
        double(frames) / 48000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(tick)->ArgNames({"frames", "whole"})->ArgsProduct({{960, 8192}, {0, 1}})->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
