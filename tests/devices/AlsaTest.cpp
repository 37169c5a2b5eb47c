// The ALSA backend on PCMs every machine has (ALSA's "null" PCM) and on one that does
// not exist: the device list, settings checked against the PCM, and stream threads.
#include <gtest/gtest.h>

#include "Waiting.h"
#include "devices/Enumeration.h"
#include "engine/Render.h"
#include "platform/audio/alsa/AlsaBackend.h"
#include "platform/audio/null/NullBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/audio/AudioThread.h"
#include "support/AllocationCounter.h"

namespace tb {
namespace {

using namespace platform::audio;
namespace status = platform::status;
using testing::eventually;
using testing::renderedAtLeast;

std::unique_ptr<SystemDeviceLayer> alsaLayer() {
    std::vector<AlsaBackend::Pcm> pcms = {
        {"alsa:missing,0", "Missing", "hw:CARD=TonebenchNoSuchCard,DEV=0",
         "plughw:CARD=TonebenchNoSuchCard,DEV=0", true},
        {"alsa:null,0", "Null PCM", "null", "null", true},
    };
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(std::make_unique<AlsaBackend>(std::move(pcms)));
    backends.push_back(std::make_unique<NullBackend>());
    return std::make_unique<SystemDeviceLayer>(std::move(backends));
}

TEST(Alsa, ListsThePcmsThatOpenWithTheirSettings) {
    auto layer = alsaLayer();
    auto devices = scanDevices(*layer, {});
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    const Device& pcm = devices->front();
    EXPECT_EQ((*devices)[1].uid, NullBackend::uid);
    EXPECT_EQ(pcm.uid, "alsa:null,0");
    EXPECT_EQ(pcm.name, "Null PCM");
    EXPECT_EQ(pcm.rate, 48000);
    EXPECT_EQ(pcm.buffer, 256);
    EXPECT_GE(pcm.outputs, 2);
    EXPECT_GE(pcm.inputs, 1);
    // The default card comes before Null Output.
    auto chosen = chooseDefaultOutput(*layer, *devices);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->uid, "alsa:null,0");

    // The machine's own cards: none here, or some; either way the scan returns.
    AlsaBackend hardware;
    for (const DeviceInfo& d : hardware.scan()) EXPECT_EQ(d.uid.rfind("alsa:", 0), 0u);
}

TEST(Alsa, SettingsAreKeptPerDeviceAndChecked) {
    auto layer = alsaLayer();
    auto devices = scanDevices(*layer, {});
    ASSERT_TRUE(devices && !devices->empty());
    const ObjectId id = devices->front().id;
    const PropertyAddress nominalRate{selector::nominalRate, scope::global, 0};
    const PropertyAddress bufferSize{selector::bufferSize, scope::global, 0};
    const double rate = 44100, fractional = 44100.5, zero = 0;
    const uint32_t frames = 512, none = 0;
    EXPECT_EQ(layer->setProperty(id, nominalRate, 8, &rate), 0);
    EXPECT_EQ(layer->setProperty(id, bufferSize, 4, &frames), 0);
    EXPECT_NE(layer->setProperty(id, nominalRate, 8, &fractional), 0);
    EXPECT_NE(layer->setProperty(id, nominalRate, 8, &zero), 0);
    EXPECT_NE(layer->setProperty(id, bufferSize, 4, &none), 0);
    auto again = scanDevices(*layer, {id});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->front().uid, "alsa:null,0");
    EXPECT_EQ(again->front().rate, 44100);
    EXPECT_EQ(again->front().buffer, 512);
}

TEST(Alsa, PlaybackAndCaptureRunOnTheirOwnThreadsWithoutAllocating) {
    auto layer = alsaLayer();
    auto devices = scanDevices(*layer, {});
    ASSERT_TRUE(devices && !devices->empty());
    const Device pcm = devices->front();
    auto engine = engine::Render::create(*layer);
    ASSERT_EQ(engine->input(pcm.id, 1.0, 768, {0, 1, -1, -1, -1, -1, -1, -1}), 0);
    ASSERT_EQ(engine->start(pcm.id, 0, pcm.rate), 0);
    ASSERT_TRUE(renderedAtLeast(*engine, 1024));
    ASSERT_TRUE(eventually([&] { return engine->inputFrames() >= 1024; }));
    // Playback and capture each run on a thread of their own.
    ASSERT_EQ(test::AllocationCounter::threadsNamed(audioThreadName), 2);
    {
        test::AllocationCounter counter(test::AllocationCounter::named(audioThreadName));
        ASSERT_TRUE(renderedAtLeast(*engine, engine->rendered() + 4096));
        EXPECT_EQ(counter.count(), 0u) << counter.report();
    }
    // Our own streams hold the PCM: it stays listed while they run.
    auto during = scanDevices(*layer, {pcm.id});
    ASSERT_TRUE(during);
    EXPECT_EQ(during->front(), pcm);
    engine->stop();
}

}  // namespace
}  // namespace tb
