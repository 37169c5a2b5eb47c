// What isolation costs the host: four tracks of one instrument and three effects
// (MDA JX10, Delay, Overdrive, Leslie), rendered through the engine in process and
// isolated in helper processes, side by side. Prints the host's time per block at
// 64, 128 and 256 frames (median of five runs) and the overhead at 128 frames as a
// share of the block period.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/EngineFixture.h"  // the device layer without devices
#include "engine/Render.h"
#include "platform/units/lv2/Lv2Provider.h"

namespace {

using namespace tb;
using Clock = std::chrono::steady_clock;

constexpr double rate = 48000;
constexpr const char* chain[4] = {"http://drobilla.net/plugins/mda/JX10", "http://drobilla.net/plugins/mda/Delay",
                                  "http://drobilla.net/plugins/mda/Overdrive",
                                  "http://drobilla.net/plugins/mda/Leslie"};

// Built at the first call and kept until the program ends, so the runs share one provider and its
// construction isn't repeated.
platform::lv2::Lv2Provider& provider() {
    static platform::lv2::Lv2Provider shared("/usr/lib/x86_64-linux-gnu/lv2:/usr/lib/lv2");
    return shared;
}

// Looks the plug-in up by its identifier and turns the callback of instantiate into a blocking
// call. Gives null when no component matches; a failed instantiation loses its error and shows
// only as the unit handed over.
std::shared_ptr<platform::Unit> load(const std::string& uri, bool isolated) {
    for (const auto& c : provider().components()) {
        if (c.identifier != uri) continue;
        std::promise<std::shared_ptr<platform::Unit>> done;
        provider().instantiate(c, platform::Hosting{isolated, nullptr},
                               [&](std::shared_ptr<platform::Unit> unit, std::optional<platform::Error>) {
                                   done.set_value(std::move(unit));
                               });
        // Waiting here keeps done alive until the callback has used it, whether that runs before
        // instantiate returns or on another thread.
        return done.get_future().get();
    }
    return nullptr;
}

// Median nanoseconds per block of five runs.
double hostTimePerBlock(bool isolated, uint32_t frames) {
    test::NoDevices devices;
    auto engine = engine::Render::create(devices);
    engine->graph().rate = rate;
    // Owns the units, as the engine is given bare pointers. It is declared after the engine and so
    // destroyed before it, which is why the slots are emptied at the end.
    std::vector<std::shared_ptr<platform::Unit>> units;
    for (int track = 0; track < 4; ++track) {
        for (int i = 0; i < 4; ++i) {
            auto unit = load(chain[i], isolated);
            if (!unit) {
                std::fprintf(stderr, "%s is not installed\n", chain[i]);
                std::exit(1);
            }
            // An instrument may have no input bus to give a format to.
            if (unit->inputBusCount()) unit->setInputFormat(0, rate, 2);
            unit->setOutputFormat(0, rate, 2);
            engine->bindClock(*unit);
            // Four consecutive slots per track: the last effect (i = 3) of track 2 goes to slot
            // 11.
            engine->install(unit.get(), track * 4 + i);
            units.push_back(std::move(unit));
        }
        engine->sequence(true, track);
    }
    engine->setRun(1);
    std::vector<float> out[2] = {std::vector<float>(frames), std::vector<float>(frames)};
    platform::BufferListStorage<2> list;
    // One channel per buffer, with its size in bytes: 128 frames of 4-byte floats make 512.
    for (int c = 0; c < 2; ++c) list.buffers[c] = {1, frames * 4, out[c].data()};
    double t = 0;
    // Renders one block and moves the time on by its length, so warm-up and measured runs form one
    // unbroken timeline: 0, 128, 256 and so on.
    auto block = [&] {
        platform::TimeStamp stamp{t, 0, 1};
        engine::Render::renderOutput(&engine->graph(), nullptr, &stamp, 0, frames, &list.list);
        t += frames;
    };
    // Left out of the figures, so that start-up costs don't count. At 128 frames this is 64000
    // frames, about 1.3 seconds of audio.
    for (int i = 0; i < 500; ++i) block();
    std::vector<double> runs;
    constexpr int blocks = 2000;
    for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        for (int i = 0; i < blocks; ++i) block();
        runs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / blocks);
    }
    for (int s = 0; s < engine::slotCount; ++s) {
        // A failed slot is reported but the time is still returned, so a figure printed along with
        // such a message doesn't stand for the full chain.
        if (engine->failure(s) != 0) std::fprintf(stderr, "slot %d failed (%d)\n", s, engine->failure(s));
        engine->install(nullptr, s);
    }
    std::sort(runs.begin(), runs.end());
    return runs[2];
}

}  // namespace

int main() {
    // The engine renders on the audio device's real-time thread; so does this.
    sched_param priority{sched_get_priority_min(SCHED_FIFO) + 20};
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0)
        std::printf("(not real-time: figures include the scheduler's delays)\n");
    std::printf("%-8s %16s %16s %14s\n", "frames", "in process (us)", "isolated (us)", "period (us)");
    double overhead128 = 0;
    for (uint32_t frames : {64u, 128u, 256u}) {
        const double local = hostTimePerBlock(false, frames);
        const double isolated = hostTimePerBlock(true, frames);
        // In nanoseconds, like the measured times: 128 frames at 48000 Hz last about 2666667 ns,
        // printed as 2666.7 us. With 100 us in process and 180 us isolated, the overhead would be
        // 80 / 2666.7, or 3.0 %.
        const double period = frames / rate * 1e9;
        std::printf("%-8u %16.1f %16.1f %14.1f\n", frames, local / 1000, isolated / 1000, period / 1000);
        if (frames == 128) overhead128 = (isolated - local) / period * 100;
    }
    std::printf("isolation overhead at 128 frames: %.1f %% of the block period\n", overhead128);
    return 0;
}
