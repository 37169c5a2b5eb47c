// Per-block cost of the built-in units at 48 kHz: the synth with 16 voices sounding,
// and each effect, in blocks of 256 frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/units/Registry.h"
#include "platform/units/builtin/BuiltinProvider.h"

using namespace tb::platform;

namespace {

// Frames per block: the buffer sizes, the render calls and the per-frame figure all derive from
// it, so they change together.
constexpr uint32_t blockFrames = 256;

// The type is left 0 in the search, so one function finds the synth and the effects by subtype and
// maker. The unit is used straight after instantiate, so the callback must have run by the time
// that call returns.
std::shared_ptr<Unit> prepared(FourCC subtype) {
    Registry registry({builtin::provider()});
    std::shared_ptr<Unit> unit;
    const Component* component = registry.findNext(nullptr, {0, subtype, builtin::maker});
    registry.instantiate(component->description, {},
                         [&](std::shared_ptr<Unit> u, std::optional<Error>) { unit = std::move(u); });
    // Units without an input bus, such as a synth, skip the input format. Formats and the frame
    // limit are set before initialize; 4096 leaves ample room for blocks of 256.
    if (unit->inputBusCount()) unit->setInputFormat(0, 48000, 2);
    unit->setOutputFormat(0, 48000, 2);
    unit->setMaximumFramesToRender(4096);
    unit->initialize();
    return unit;
}

struct Block {
    std::vector<float> left = std::vector<float>(blockFrames), right = std::vector<float>(blockFrames);
    BufferListStorage<2> list;
    // The list is filled in again for each call, so a change a unit makes to its sizes or pointers
    // does not carry into the next block. Each buffer holds one channel of 256 * 4 = 1024 bytes.
    Status render(Unit& unit) {
        list.buffers[0] = {1, blockFrames * 4, left.data()};
        list.buffers[1] = {1, blockFrames * 4, right.data()};
        return unit.render(nullptr, TimeStamp{}, 0, blockFrames, list.list);
    }
};

void report(benchmark::State& state) {
    // The time column is per block; this one is seconds per frame (printed with an SI prefix).
    state.counters["per_frame"] = benchmark::Counter(
        double(blockFrames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(int64_t(state.iterations()) * blockFrames);
}

void Synth16Voices(benchmark::State& state) {
    auto synth = prepared(fourcc("syn1"));
    // Note-ons for the pitches 36, 39 and so on up to 36 + 3 * 15 = 81. No note-off follows, so
    // the notes stay held through the timed loop.
    for (uint8_t n = 0; n < 16; ++n) synth->midiEvent(0x90, 36 + 3 * n, 100, 0);
    Block block;
    // One block outside the timed loop keeps the first render after the note-ons out of the
    // figure.
    block.render(*synth);
    for (auto _ : state) {
        benchmark::DoNotOptimize(block.render(*synth));
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK(Synth16Voices);

// A noise-like input, so that no effect sees silence; made ahead and copied, so that the
// figures are the effect's own.
constexpr uint32_t noiseFrames = 1 << 16;
const std::vector<float>& noiseTable() {
    static const std::vector<float> table = [] {
        std::vector<float> t(2 * noiseFrames);
        uint32_t seed = 1;
        for (float& x : t) {
            seed = seed * 1664525u + 1013904223u;
            // The signed 32-bit value is scaled to the range -0.5 to 0.5: 2^30 becomes 0.25. The
            // fixed seed gives the same samples in each run.
            x = float(int32_t(seed)) * (0.5f / 2147483648.0f);
        }
        return t;
    }();
    return table;
}

Status noise(void*, RenderFlags*, const TimeStamp*, uint32_t, uint32_t frames, BufferList* list) {
    static uint32_t start = 0;
    const std::vector<float>& table = noiseTable();
    // Going back to the start keeps the read inside one channel's half of the table; at 256 frames
    // a call that happens after 256 blocks. A single call must not ask for more than noiseFrames.
    if (start + frames > noiseFrames) start = 0;
    for (uint32_t c = 0; c < 2; ++c) {
        // The table holds the two channels one after the other, so channel 1 begins noiseFrames
        // samples in.
        std::copy_n(table.data() + c * noiseFrames + start, frames, static_cast<float*>(list->buffers[c].data));
        list->buffers[c].bytes = frames * 4;
    }
    start += frames;
    return status::ok;
}

void Effect(benchmark::State& state, FourCC subtype) {
    auto unit = prepared(subtype);
    unit->setInputCallback(&noise, nullptr);
    Block block;
    for (auto _ : state) {
        benchmark::DoNotOptimize(block.render(*unit));
        benchmark::ClobberMemory();
    }
    report(state);
}
BENCHMARK_CAPTURE(Effect, Delay, fourcc("dly1"));
BENCHMARK_CAPTURE(Effect, Reverb, fourcc("rvb1"));
BENCHMARK_CAPTURE(Effect, Filter, fourcc("flt1"));
BENCHMARK_CAPTURE(Effect, Compressor, fourcc("cmp1"));
BENCHMARK_CAPTURE(Effect, Gain, fourcc("gan1"));

}  // namespace

BENCHMARK_MAIN();
