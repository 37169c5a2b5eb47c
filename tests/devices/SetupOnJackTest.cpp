// Audio Setup on a real JACK server (the devices' private jackd): a buffer size
// choice changes the whole server and the engine restarts on it; the server's rate
// cannot change while it runs, which the status reports.
#include <gtest/gtest.h>

#include "app/Startup.h"
#include "devices/Enumeration.h"
#include "devices/Settings.h"
#include "platform/audio/jack/JackBackend.h"
#include "platform/audio/null/NullBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/units/builtin/BuiltinProvider.h"
#include "rack/Rack.h"
#include "support/EventLoop.h"

namespace tb {
namespace {

using namespace platform::audio;
using test::runUntil;

class SetupOnJack : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::unique_ptr<Backend>> backends;
        backends.push_back(std::make_unique<JackBackend>());
        backends.push_back(std::make_unique<NullBackend>());
        layer = std::make_unique<SystemDeviceLayer>(std::move(backends));
        mixer = start(platform::systemClock().now(), {*layer, registry, platform::systemClock()});
        ASSERT_TRUE(mixer);
        mixer->announce = [this](const std::string&) { ready = true; };
        ASSERT_TRUE(runUntil([&] { return ready; }));
        ASSERT_TRUE(rack().output);
        ASSERT_EQ(rack().output->uid, "jack:system");
    }
    void TearDown() override {
        // The server is shared: leave it as the fixture started it.
        if (rack().output) writeDeviceProperty(*layer, rack().output->id, selector::bufferSize, 256);
        mixer.reset();
    }
    Rack& rack() { return *mixer->rack; }
    bool restarted() {
        return runUntil([&] { return !rack().configuring && rack().running; });
    }

    platform::Registry registry{{platform::builtin::provider()}};
    std::unique_ptr<SystemDeviceLayer> layer;
    std::unique_ptr<Mixer> mixer;
    bool ready = false;
};

TEST_F(SetupOnJack, ABufferChoiceChangesTheServerAndARateChoiceIsRejected) {
    ASSERT_TRUE(rack().running);
    mixer->setDeviceBuffer(*rack().output, 512);
    EXPECT_FALSE(rack().running);
    ASSERT_TRUE(restarted());
    EXPECT_EQ(rack().output->buffer, 512);
    EXPECT_EQ(readDevice(*layer, rack().output->id)->buffer, 512);
    const uint64_t from = rack().engine->rendered();
    EXPECT_TRUE(runUntil([&] { return rack().engine->rendered() >= from + 2048; }));

    mixer->setDeviceRate(*rack().output, 96000);
    EXPECT_FALSE(rack().configuring);
    EXPECT_TRUE(rack().running);
    EXPECT_EQ(mixer->statusLine->text(),
              QString("Device rejected setting (%1)").arg(platform::status::unsupportedOperation));
    EXPECT_EQ(readDevice(*layer, rack().output->id)->rate, 48000);
}

}  // namespace
}  // namespace tb
