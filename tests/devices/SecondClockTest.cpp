// A live input on a second clock, for real: an ALSA PCM of the test's own
// configuration plays a known signal from a file over the null device, paced by our
// ALSA thread, into a monitoring track whose output runs on Null Output's own
// thread. The signal comes out whole apart from the resampling, with no dropouts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>

#include "Signals.h"
#include "Waiting.h"
#include "devices/Enumeration.h"
#include "platform/audio/alsa/AlsaBackend.h"
#include "platform/audio/null/NullBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/units/Registry.h"
#include "rack/Rack.h"

namespace tb {
namespace {

using namespace platform::audio;
using testing::eventually;

constexpr double rate = 48000;
constexpr double leftHz = 440, rightHz = 660, leftLevel = 0.5, rightLevel = 0.25;

// The line's signal: interleaved float stereo, longer than any test reads.
void writeLineSignal(const char* path) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    for (uint32_t n = 0; n < uint32_t(rate) * 20; ++n) {
        const float frame[2] = {float(leftLevel * std::sin(2 * std::numbers::pi * leftHz * n / rate)),
                                float(rightLevel * std::sin(2 * std::numbers::pi * rightHz * n / rate))};
        file.write(reinterpret_cast<const char*>(frame), sizeof frame);
    }
}

class SecondClock : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* path = std::getenv("TB_LINE_SIGNAL");
        ASSERT_TRUE(path) << "TB_LINE_SIGNAL names the line's signal file";
        writeLineSignal(path);
    }

    SecondClock() {
        std::vector<AlsaBackend::Pcm> pcms = {
            {"alsa:line,0", "Line In", "tonebench_line", "tonebench_line_stream", false}};
        std::vector<std::unique_ptr<Backend>> backends;
        backends.push_back(std::make_unique<AlsaBackend>(std::move(pcms)));
        backends.push_back(std::make_unique<NullBackend>());
        layer = std::make_unique<SystemDeviceLayer>(std::move(backends));
        rack = Rack::create(engine::Render::create(*layer), registry);
    }
    ~SecondClock() override { rack->engine->stop(); }

    std::optional<Device> find(const std::string& uid) {
        auto devices = scanDevices(*layer, {});
        if (devices)
            for (const Device& d : *devices)
                if (d.uid == uid) return d;
        return std::nullopt;
    }

    // Records the master for `seconds` after the input's first sound.
    std::array<std::vector<float>, 2> record(double seconds) {
        auto& engine = *rack->engine;
        std::array<std::vector<float>, 2> out;
        std::vector<float> left(8192), right(8192);
        const size_t wanted = size_t(seconds * rate);
        eventually([&] {
            const uint32_t n = engine.drain(left.data(), right.data(), 8192);
            for (uint32_t i = 0; i < n; ++i) {
                if (out[0].empty() && left[i] == 0 && right[i] == 0) continue;  // still priming
                out[0].push_back(left[i]);
                out[1].push_back(right[i]);
            }
            return out[0].size() >= wanted;
        }, std::chrono::seconds(20));
        return out;
    }

    platform::Registry registry{{}};
    std::unique_ptr<SystemDeviceLayer> layer;
    std::shared_ptr<Rack> rack;
};

TEST_F(SecondClock, TheLinesSignalComesOutWholeThroughTheTrack) {
    auto line = find("alsa:line,0");
    auto null = find(NullBackend::uid);
    ASSERT_TRUE(line && null);
    EXPECT_EQ(line->inputs, 2);
    EXPECT_EQ(line->rate, rate);
    // Both clocks are threads of ours: 1024-frame cycles leave them 64 ms of slack on
    // a loaded machine.
    const PropertyAddress bufferSize{selector::bufferSize, scope::global, 0};
    const uint32_t frames = 1024;
    for (const Device* d : {&*line, &*null}) ASSERT_EQ(layer->setProperty(d->id, bufferSize, 4, &frames), 0);
    line = find("alsa:line,0");
    null = find(NullBackend::uid);

    // A take in which the machine held a thread back too long shows as a dropout and
    // is taken again; a fault of the path spoils every take.
    std::string takes;
    for (int take = 0; take < 3; ++take) {
        rack = Rack::create(engine::Render::create(*layer), registry);
        rack->output = *null;
        rack->useInput(*line);
        rack->sources[2] = Source{0, 1};
        auto& engine = *rack->engine;
        engine.level(1, 0, 2);
        engine.level(1, 0, engine::masterStrip);
        engine.setRecording(true);
        rack->startEngine();
        ASSERT_TRUE(rack->running) << rack->message.toStdString();

        auto out = record(4);
        ASSERT_GE(out[0].size(), size_t(4 * rate));
        const uint32_t dropouts = engine.dropouts();
        const bool overflow = engine.overflow();
        engine.stop();
        // The first half second lets the drift correction settle.
        const std::vector<float> left(out[0].begin() + 24000, out[0].end());
        const std::vector<float> right(out[1].begin() + 24000, out[1].end());
        const auto l = testing::checkSine(left, rate, leftLevel, leftHz);
        const auto r = testing::checkSine(right, rate, rightLevel, rightHz);
        if (l.whole(leftLevel, leftHz) && r.whole(rightLevel, rightHz) && dropouts == 0 && !overflow) return;
        takes += "\n" + l.describe() + "; " + r.describe() + "; " + std::to_string(dropouts) + " dropouts";
    }
    ADD_FAILURE() << "no take came out whole:" << takes;
}

TEST_F(SecondClock, RateAndPeriodChangesReopenTheLineWithTheNewSettings) {
    auto line = find("alsa:line,0");
    ASSERT_TRUE(line);
    const PropertyAddress nominalRate{selector::nominalRate, scope::global, 0};
    const PropertyAddress bufferSize{selector::bufferSize, scope::global, 0};
    const double newRate = 96000;
    const uint32_t period = 512;
    ASSERT_EQ(layer->setProperty(line->id, nominalRate, 8, &newRate), 0);
    ASSERT_EQ(layer->setProperty(line->id, bufferSize, 4, &period), 0);
    auto changed = readDevice(*layer, line->id);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->rate, newRate);
    EXPECT_EQ(changed->buffer, period);

    // Played on the line itself: its stream opens at the new rate and period.
    rack->output = *changed;
    rack->startEngine();
    ASSERT_TRUE(rack->running) << rack->message.toStdString();
    ASSERT_TRUE(testing::renderedAtLeast(*rack->engine, 4 * period));
    rack->engine->stop();
    EXPECT_EQ(rack->engine->graph().frames, period);
    EXPECT_EQ(rack->engine->graph().rate, newRate);
}

}  // namespace
}  // namespace tb
