// How fast a busy rack renders to a file: the built-in synth on all four tracks, each
// playing its test sequence into the delay and the reverb, and the compressor on the
// master, pulled block by block from the Offline Render device as a render does.
// Prints the rendered time over the wall-clock time it took.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/Render.h"
#include "platform/audio/offline/OfflineBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/units/Registry.h"
#include "platform/units/builtin/BuiltinProvider.h"

using namespace tb;
using namespace tb::platform;

namespace {

constexpr double rate = 48000;
constexpr uint32_t block = 256;
constexpr double seconds = 64;  // 32 bars at 120 beats per minute

std::shared_ptr<Unit> prepared(Registry& registry, FourCC subtype) {
    std::shared_ptr<Unit> unit;
    const Component* component = registry.findNext(nullptr, {0, subtype, builtin::maker});
    registry.instantiate(component->description, 0,
                         [&](std::shared_ptr<Unit> u, std::optional<Error>) { unit = std::move(u); });
    if (unit->inputBusCount()) unit->setInputFormat(0, rate, 2);
    unit->setOutputFormat(0, rate, 2);
    unit->setMaximumFramesToRender(engine::maxFrames);
    return unit;
}

double renderOnce() {
    auto offline = std::make_unique<audio::OfflineBackend>(rate, block);
    audio::OfflineBackend& device = *offline;
    std::vector<std::unique_ptr<audio::Backend>> backends;
    backends.push_back(std::move(offline));
    audio::SystemDeviceLayer layer(std::move(backends));
    auto engine = engine::Render::create(layer);

    Registry registry({builtin::provider()});
    std::vector<std::shared_ptr<Unit>> units;
    auto place = [&](FourCC subtype, int32_t slot) {
        units.push_back(prepared(registry, subtype));
        engine->bindClock(*units.back());
        engine->install(units.back().get(), slot);
    };
    for (int32_t track = 0; track < 4; ++track) {
        place(fourcc("syn1"), 4 * track);
        place(fourcc("dly1"), 4 * track + 1);
        place(fourcc("rvb1"), 4 * track + 2);
        engine->sequence(true, track);
    }
    place(fourcc("cmp1"), 16);
    engine->setRun(1);

    uint32_t id = 0, size = sizeof id;
    layer.property(audio::systemObject, {audio::selector::defaultOutput, audio::scope::global, 0}, size, &id);
    if (engine->start(id, 0, rate) != status::ok) return 0;
    std::vector<float> left(block), right(block);
    const auto started = std::chrono::steady_clock::now();
    for (double done = 0; done < seconds * rate; done += block) device.pull(left.data(), right.data(), block);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    engine->stop();
    for (int32_t slot = 0; slot < engine::slotCount; ++slot) engine->install(nullptr, slot);
    return seconds / took.count();
}

}  // namespace

int main() {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) runs.push_back(renderOnce());
    std::sort(runs.begin(), runs.end());
    if (runs.front() <= 0) {
        std::fprintf(stderr, "the engine did not start on the Offline Render device\n");
        return 1;
    }
    std::printf("offline render: %.0f × real time (median of %zu renders of %.0f s; range %.0f to %.0f)\n",
                runs[runs.size() / 2], runs.size(), seconds, runs.front(), runs.back());
}
