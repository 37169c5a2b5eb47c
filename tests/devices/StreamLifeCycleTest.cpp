// The life cycle every backend's output streams share, over ALSA's null PCM, Null
// Output and the fixture's JACK server: started, they render whole blocks of the
// device's size in order on an audio thread that makes no heap calls; stopped twice,
// they render nothing more.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BlockProbe.h"
#include "JackTestClient.h"
#include "Waiting.h"
#include "devices/Enumeration.h"
#include "engine/Render.h"
#include "platform/audio/AudioThread.h"
#include "platform/audio/alsa/AlsaBackend.h"
#include "platform/audio/jack/JackBackend.h"
#include "platform/audio/null/NullBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "support/AllocationCounter.h"

namespace tb {
namespace {

using namespace platform::audio;
using test::AllocationCounter;
using testing::eventually;
using testing::renderedAtLeast;

std::unique_ptr<SystemDeviceLayer> layerOf(std::unique_ptr<Backend> backend) {
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(std::move(backend));
    return std::make_unique<SystemDeviceLayer>(std::move(backends));
}

struct Case {
    const char* name;
    std::function<std::unique_ptr<SystemDeviceLayer>()> layer;
    std::string uid;
    bool threadPerStream;  // JACK's process thread comes with the client, at the scan
};

const Case cases[] = {
    {"ALSA",
     [] {
         std::vector<AlsaBackend::Pcm> pcms = {{"alsa:null,0", "Null PCM", "null", "null", true}};
         return layerOf(std::make_unique<AlsaBackend>(std::move(pcms)));
     },
     "alsa:null,0", true},
    {"Null Output", [] { return layerOf(std::make_unique<NullBackend>()); }, NullBackend::uid, true},
    {"JACK", [] { return layerOf(std::make_unique<JackBackend>()); }, "jack:system", false},
};

// Returns once the device has gone on past the stop, so that a render the stop had
// let through would have shown: the stream's thread has ended, or a second JACK
// client has seen the server run on.
bool movedOn(const Case& c, int audioThreadsBefore) {
    if (c.threadPerStream)
        return eventually([&] { return AllocationCounter::threadsNamed(audioThreadName) == audioThreadsBefore; });
    testing::JackTestClient other;
    if (!other.open()) return false;
    const uint64_t now = other.cycles();
    return eventually([&] { return other.cycles() >= now + 20; });
}

TEST(StreamLifeCycle, EveryBackendRendersInOrderWithoutHeapCallsAndStopsForGood) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto layer = c.layer();
        auto devices = scanDevices(*layer, {});
        ASSERT_TRUE(devices);
        const Device* device = nullptr;
        for (const Device& d : *devices)
            if (d.uid == c.uid) device = &d;
        ASSERT_TRUE(device) << c.uid << " is not listed";
        auto engine = engine::Render::create(*layer);
        testing::BlockProbe blocks;
        blocks.size = device->buffer;
        engine->install(&blocks, 0);

        const int threadsBefore = AllocationCounter::threadsNamed(audioThreadName);
        ASSERT_EQ(engine->start(device->id, 0, device->rate), 0);
        EXPECT_EQ(engine->graph().rate, device->rate);
        ASSERT_TRUE(renderedAtLeast(*engine, 1024));
        ASSERT_GT(AllocationCounter::threadsNamed(audioThreadName), c.threadPerStream ? threadsBefore : 0);
        {
            AllocationCounter counter(AllocationCounter::named(audioThreadName));
            ASSERT_TRUE(renderedAtLeast(*engine, engine->rendered() + 24000));
            EXPECT_EQ(counter.count(), 0u) << counter.report();
        }
        EXPECT_EQ(blocks.gaps.load(), 0u);
        EXPECT_EQ(blocks.otherSizes.load(), 0u);

        engine->stop();
        engine->stop();
        const uint64_t stopped = engine->rendered();
        EXPECT_EQ(blocks.framesSeen.load(), stopped);
        ASSERT_TRUE(movedOn(c, threadsBefore));
        EXPECT_EQ(engine->rendered(), stopped);
        engine->install(nullptr, 0);
    }
}

}  // namespace
}  // namespace tb
