// The rack with real components: LV2 plug-ins from Debian packages playing on the
// always-present Null Output, whose own thread runs the render cycle.
#include <gtest/gtest.h>

#include "devices/Enumeration.h"
#include "platform/audio/null/NullBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/units/lv2/Lv2Codes.h"
#include "platform/units/lv2/Lv2Provider.h"
#include "rack/Rack.h"
#include "support/EventLoop.h"

namespace tb::test {
namespace {

namespace audio = platform::audio;

// The type, subtype and maker codes must match what the provider lists, so the last two are
// derived with codeFor from the URI and the maker's name. The name is what the rack's status
// messages show.
Plugin mda(platform::FourCC type, const char* uri, const char* name) {
    return {type, platform::lv2::codeFor(uri), platform::lv2::codeFor("David Robillard"),
            "David Robillard", name};
}

class RealUnits : public ::testing::Test {
protected:
    RealUnits() {
        std::vector<std::unique_ptr<audio::Backend>> backends;
        // The Null Output's backend is the only one handed to the layer, so the tests do not
        // depend on the sound hardware of the machine.
        backends.push_back(std::make_unique<audio::NullBackend>());
        layer = std::make_unique<audio::SystemDeviceLayer>(std::move(backends));
        rack = Rack::create(engine::Render::create(*layer), registry);
    }
    ~RealUnits() override {
        // The engine was created on a reference to the layer, so the fixture gives up its rack
        // while the layer still exists.
        rack.reset();
        layer.reset();
    }

    Device nullOutput() {
        auto devices = scanDevices(*layer, {});
        // A failed scan is treated like an empty list: both fall through to the failure below,
        // which marks the test as failed but still returns an empty Device.
        for (const auto& d : devices.value_or(std::vector<Device>{}))
            if (d.uid == audio::NullBackend::uid) return d;
        ADD_FAILURE() << "no Null Output";
        return {};
    }

    std::shared_ptr<Slot> loadInto(int32_t index, const Plugin& plugin) {
        rack->assign(index, plugin, std::nullopt);
        // Read after assign, since assigning puts a slot object in place. Tests keep this pointer
        // and later compare it with the rack's, which shows whether the slot was replaced. If the
        // wait times out the slot is still returned, so callers check its instance themselves.
        auto slot = rack->slots[index];
        EXPECT_TRUE(runUntil([&] { return !slot->loading; }));
        return slot;
    }

    // Lets the output's thread render a few more blocks.
    bool plays() {
        // Counting from the present value keeps earlier rendering from satisfying the wait.
        // Nothing here drives the engine: the counter moves only if the output's thread is
        // running.
        const uint64_t start = rack->engine->rendered();
        return runUntil([&] { return rack->engine->rendered() > start + 2048; });
    }

    const Plugin delay = mda(platform::kind::effect, "http://drobilla.net/plugins/mda/Delay", "MDA Delay");
    const Plugin jx10 = mda(platform::kind::instrument, "http://drobilla.net/plugins/mda/JX10", "MDA JX10");

    std::unique_ptr<audio::SystemDeviceLayer> layer;
    platform::Registry registry{{std::make_shared<platform::lv2::Lv2Provider>()}};
    std::shared_ptr<Rack> rack;
};

TEST_F(RealUnits, PluginsLoadPlayAndFollowARateChange) {
    rack->selectOutput(nullOutput(), 0);
    ASSERT_TRUE(rack->running) << rack->message.toStdString();
    auto instrument = loadInto(0, jx10);
    EXPECT_EQ(rack->message, "MDA JX10 · isolated");
    auto effect = loadInto(16, delay);
    EXPECT_EQ(rack->message, "MDA Delay · isolated");
    ASSERT_TRUE(instrument->instance && effect->instance);
    rack->engine->sequence(true, 0);
    rack->engine->setRun(1);
    ASSERT_TRUE(plays());
    rack->poll();
    // Nothing failed while playing (a busy machine may make an isolated unit miss a
    // block, which the status line reports, but that takes no slot out).
    EXPECT_TRUE(rack->slots[0] == instrument && instrument->instance) << rack->message.toStdString();
    EXPECT_TRUE(rack->slots[16] == effect && effect->instance) << rack->message.toStdString();

    const double rate = 44100;
    // The rate is changed on the device itself, without telling the rack. Selecting the output
    // again with a freshly read Device is what carries 44100 to the engine and to the loaded
    // units.
    ASSERT_EQ(layer->setProperty(rack->output->id, {audio::selector::nominalRate, audio::scope::global, 0},
                                 sizeof(rate), &rate),
              platform::status::ok);
    rack->selectOutput(*readDevice(*layer, rack->output->id), 0);
    EXPECT_EQ(rack->message, "Null Output · 44100 Hz");
    EXPECT_EQ(effect->instance->sampleRate(), 44100);
    EXPECT_EQ(instrument->instance->sampleRate(), 44100);
    ASSERT_TRUE(plays());
    rack->poll();
    EXPECT_TRUE(rack->slots[16] == effect && effect->instance) << rack->message.toStdString();
}

TEST_F(RealUnits, APluginsSavedStateComesBackOnRetry) {
    rack->selectOutput(nullOutput(), 0);
    auto first = loadInto(16, delay);
    ASSERT_TRUE(first->instance);
    auto parameters = first->instance->parameters();
    ASSERT_FALSE(parameters.empty());
    const uint32_t id = parameters[0].id;
    // With a range of 0 to 1 this gives about 0.333. The value must differ from the parameter's
    // default, or the final check would also pass without any state restored.
    const float changed = (parameters[0].minimum + parameters[0].maximum) / 3;
    first->instance->setParameter(id, changed);

    // A slot built by hand with a plug-in and a saved state but no instance stands in for one
    // whose load failed. The next assign passes no state, so the changed value can only come from
    // this slot.
    auto failed = std::make_shared<Slot>();
    failed->plugin = delay;
    failed->savedState = platform::toBinaryPropertyList(first->instance->fullState());
    rack->engine->stop();
    rack->place(16, failed);
    auto again = loadInto(16, delay);
    ASSERT_TRUE(again->instance) << rack->message.toStdString();
    EXPECT_NEAR(again->instance->parameter(id), changed, 1e-4);
}

TEST_F(RealUnits, APluginThatRefusesItsSavedStateLoadsWithItsDefaultsAndTheStateIsKept) {
    rack->selectOutput(nullOutput(), 0);
    auto failed = std::make_shared<Slot>();
    failed->plugin = delay;
    // The bytes are a well-formed property list whose content has the wrong type, so decoding
    // succeeds and the refusal comes from the plug-in's restore.
    const platform::Bytes refused =
        platform::toBinaryPropertyList(platform::PropertyDict{{"controls", "not a dictionary"}});
    failed->savedState = refused;
    rack->engine->stop();
    rack->place(16, failed);
    auto retried = loadInto(16, delay);
    ASSERT_TRUE(retried->instance) << rack->message.toStdString();
    EXPECT_EQ(rack->message, "MDA Delay refused its saved state");
    EXPECT_TRUE(retried->stateRefused);
    // The refused bytes must stay in the slot unchanged, not be replaced by the state of the
    // defaults now playing.
    EXPECT_EQ(retried->savedState, refused);
    // A refused state does not keep the unit out of the engine. The test stopped the engine and
    // never restarts it itself, so plays() also shows that loading set it going again.
    EXPECT_EQ(rack->engine->graph().slots[16].unit, retried->instance.get());
    ASSERT_TRUE(plays());
}

}  // namespace
}  // namespace tb::test
