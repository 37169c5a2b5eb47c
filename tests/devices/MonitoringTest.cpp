// A live input through a monitoring track on a real JACK server (the fixture's
// private jackd): capture and render share one process cycle, so a known signal comes
// out sample-exact, after a fixed delay of the fill target less one buffer.
#include <gtest/gtest.h>

#include <algorithm>

#include "JackCounting.h"
#include "Waiting.h"
#include "devices/Enumeration.h"
#include "platform/audio/jack/JackBackend.h"
#include "platform/audio/null/NullBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/units/Registry.h"
#include "rack/Rack.h"

namespace tb {
namespace {

using namespace platform::audio;
using testing::eventually;

TEST(Monitoring, TheSameClocksInputComesOutSampleExactAfterTheFixedDelay) {
    // A test that ran before may still have a "Tonebench" client leaving the server;
    // ours must get the name, or the connections below would reach the other one.
    {
        testing::CountingSource probe;
        ASSERT_TRUE(eventually([&] { return !jack_port_by_name(probe.handle(), "Tonebench:out_1"); }));
    }
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(std::make_unique<JackBackend>());
    backends.push_back(std::make_unique<NullBackend>());
    SystemDeviceLayer layer(std::move(backends));
    const std::optional<Device> jack = testing::scannedDevice(layer, "jack:system");
    ASSERT_TRUE(jack);

    platform::Registry registry{{}};
    // A loaded machine may make the server skip a cycle of ours, which loses input
    // frames and so moves the delay: such a take is run again on a fresh start.
    for (int take = 0;; ++take) {
        auto rack = Rack::create(engine::Render::create(layer), registry);
        rack->output = *jack;
        rack->useInput(*jack);
        rack->sources[1] = Source{0, 1};
        rack->engine->level(1, 0, 1);
        rack->engine->level(1, 0, engine::masterStrip);
        rack->startEngine();
        ASSERT_TRUE(rack->running) << rack->message.toStdString();

        testing::CountingSource source;
        testing::CountingSink sink(source, 48000);
        ASSERT_TRUE(source.open() && sink.open());
        for (int c = 0; c < 2; ++c) {
            ASSERT_TRUE(source.connect(source.port(c), "Tonebench:in_" + std::to_string(c + 1)));
            ASSERT_TRUE(source.connect("Tonebench:out_" + std::to_string(c + 1), sink.port(c)));
        }
        // Once the connections carry the signal through the primed capture.
        const uint64_t from = rack->engine->rendered();
        ASSERT_TRUE(eventually([&] { return rack->engine->consumed() > 0 && rack->engine->rendered() > from + 4096; }));
        sink.listen();
        ASSERT_TRUE(eventually([&] { return sink.full(); }));
        const uint32_t dropouts = rack->engine->dropouts();
        rack->engine->stop();
        if (sink.xruns() > 0) {
            if (take < 4) continue;
            GTEST_SKIP() << "the server ran late in every take";
        }

        const CaptureParameters p = captureParameters(*rack->input, *rack->output, rack->sources);
        const int64_t expected = int64_t(p.target) - jack->buffer;
        const auto& delays = sink.delays();
        const auto wrong = std::find_if(delays.begin(), delays.end(), [&](int64_t d) {
            return d != expected && d != testing::CountingSink::unmeasured;
        });
        EXPECT_EQ(wrong, delays.end()) << "frame " << (wrong - delays.begin()) << " came after "
                                       << (wrong != delays.end() ? *wrong : 0) << " frames, not " << expected;
        // Cycles the server ran late cannot be measured; most must be.
        const auto measured = std::count(delays.begin(), delays.end(), expected);
        EXPECT_GT(measured, int64_t(delays.size()) * 3 / 4);
        EXPECT_EQ(dropouts, 0u);
        return;
    }
}

}  // namespace
}  // namespace tb
