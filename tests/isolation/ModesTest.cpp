// Changing where plug-ins run, while the rack plays: every slot keeps its state, and
// deterministic plug-ins then play the same samples in process, one process per strip
// and one process per plug-in. A save never keeps an older state of a plug-in whose
// helper has gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/audio/scripted/ScriptedDeviceLayer.h"
#include "platform/units/builtin/BuiltinProvider.h"
#include "platform/units/isolated/IsolatedUnit.h"
#include "platform/units/lv2/Lv2Provider.h"
#include "rack/HostError.h"
#include "session/Restore.h"
#include "support/EventLoop.h"
#include "support/QuietDesk.h"

namespace tb::test {
namespace {

namespace audio = platform::audio;

class Modes : public ::testing::Test {
protected:
    Modes() {
        layer.add({10, "spk", "Speakers", 48000, 512, {2}, {}, {}, {}});
        rack = Rack::create(engine::Render::create(layer), registry);
        // Every block is waited for, so that a busy machine changes no sample.
        rack->engine->setOffline(true);
        rack->isolation = Isolation::inProcess;
        rack->selectOutput({10, "Speakers", 48000, 2, 0, 512, "spk"}, 0);
    }
    ~Modes() override {
        rack->engine->stop();
        for (int32_t i = 0; i < engine::slotCount; ++i) {
            rack->engine->install(nullptr, i);
            rack->slots[i]->unload();
        }
    }

    Plugin find(const std::string& name) {
        for (platform::ComponentProvider* p : {builtins.get(), static_cast<platform::ComponentProvider*>(lv2.get())})
            for (const auto& c : p->components())
                if (c.name.substr(c.name.find(": ") + 2) == name)
                    return {c.description.type, c.description.subtype, c.description.maker,
                            c.name.substr(0, c.name.find(": ")), name};
        ADD_FAILURE() << name << " is not installed";
        return {};
    }
    void load(int32_t index, const std::string& name) {
        auto slot = runTask(rack->restoreSlot(index, {find(name), std::nullopt, false}, 48000.0, false));
        ASSERT_TRUE(slot->instance) << name << ": " << (slot->problem ? slot->problem->toStdString() : "");
        rack->engine->stop();
        rack->place(index, slot);
        rack->startEngine();
    }
    // Sets a parameter of the slot's unit by name; its value as the unit has it now.
    float parameter(int32_t index, const std::string& name, std::optional<float> value = std::nullopt) {
        platform::Unit& unit = *rack->slots[size_t(index)]->instance;
        for (const auto& p : unit.parameters())
            if (p.name == name) {
                if (value) unit.setParameter(p.id, *value);
                return unit.parameter(p.id);
            }
        ADD_FAILURE() << name << " is not a parameter of slot " << index;
        return 0;
    }
    // Both channels of `blocks` blocks from the start of bar 1.
    std::vector<float> playFromBarOne(int blocks) {
        rack->engine->setRun(++run);
        std::vector<float> played;
        for (int b = 0; b < blocks; ++b) {
            EXPECT_EQ(layer.render(512), platform::status::ok);
            const auto& out = *layer.liveOutput();
            played.insert(played.end(), out.left.begin(), out.left.end());
            played.insert(played.end(), out.right.begin(), out.right.end());
        }
        return played;
    }
    void switchTo(Isolation isolation) {
        QuietDesk desk;
        Workbench bench{rack, desk, layer, audio::systemMicrophoneAccess(), platform::systemClock()};
        try {
            runTask(reloadPlugins(bench, isolation));
        } catch (...) {
            ADD_FAILURE() << describe(std::current_exception()).toStdString();
        }
    }

    audio::ScriptedDeviceLayer layer;
    std::shared_ptr<platform::ComponentProvider> builtins = platform::builtin::provider();
    std::shared_ptr<platform::lv2::Lv2Provider> lv2 = std::make_shared<platform::lv2::Lv2Provider>(
        std::string(std::getenv("LV2_PATH")) + ":" + TONEBENCH_TEST_LV2_PATH);
    platform::Registry registry{{builtins, lv2}};
    std::shared_ptr<Rack> rack;
    uint32_t run = 0;
};

TEST_F(Modes, ChangingWherePluginsRunKeepsEveryStateAndTheSound) {
    ASSERT_TRUE(std::getenv("LV2_PATH")) << "the tests' plug-ins are not pinned";
    load(0, "MDA JX10");
    load(1, "MDA Delay");
    load(2, "Gain");
    load(4, "Synth");
    load(5, "Simple Amplifier");
    load(8, "Steady Tone");  // its right channel follows the host clock
    load(16, "Reverb");
    for (int32_t track : {0, 1}) rack->engine->sequence(true, track);
    // Changed since loading: the states to keep are the live ones.
    const float gain = parameter(2, "Gain", -4.5f);
    const float cutoff = parameter(4, "Cutoff", 3210);
    const float amp = parameter(5, "Gain", -6);
    const float feedback = parameter(1, "Feedback", 0.62f);

    playFromBarOne(40);  // playing when the change comes
    std::vector<float> played[3];
    const Isolation order[3] = {Isolation::inProcess, Isolation::perStrip, Isolation::perPlugin};
    for (int m = 0; m < 3; ++m) {
        SCOPED_TRACE(isolationTitle(order[m]).toStdString());
        switchTo(order[m]);
        EXPECT_EQ(rack->isolation, order[m]);
        EXPECT_EQ(rack->message, "Plug-ins reloaded \u00B7 " + isolationTitle(order[m]));
        EXPECT_EQ(parameter(2, "Gain"), gain);
        EXPECT_EQ(parameter(4, "Cutoff"), cutoff);
        EXPECT_EQ(parameter(5, "Gain"), amp);
        EXPECT_EQ(parameter(1, "Feedback"), feedback);
        EXPECT_EQ(rack->slots[0]->instance->loadedInProcess(), order[m] == Isolation::inProcess);
        // Built-in units join their strip's helper beside plug-ins only; the master's
        // reverb is alone.
        EXPECT_EQ(rack->slots[2]->instance->loadedInProcess(), order[m] != Isolation::perStrip);
        EXPECT_TRUE(rack->slots[16]->instance->loadedInProcess());
        played[m] = playFromBarOne(40);
    }
    float peak = 0;
    for (float v : played[0]) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.01f);
    EXPECT_TRUE(played[1] == played[0]) << "one process per strip sounds otherwise";
    EXPECT_TRUE(played[2] == played[0]) << "one process per plug-in sounds otherwise";
}

TEST_F(Modes, ASaveFailsNamingAPlugInWhoseHelperIsGone) {
    rack->isolation = Isolation::perStrip;
    load(5, "Simple Amplifier");
    parameter(5, "Gain", -6);
    auto* unit = dynamic_cast<platform::isolated::IsolatedUnit*>(rack->slots[5]->instance.get());
    ASSERT_TRUE(unit);
    ASSERT_EQ(::kill(unit->helperPid(), SIGKILL), 0);
    QuietDesk desk;
    Workbench bench{rack, desk, layer, audio::systemMicrophoneAccess(), platform::systemClock()};
    try {
        runTask(captureSession(bench));
        ADD_FAILURE() << "the save went on without the plug-in's live state";
    } catch (...) {
        EXPECT_EQ(describe(std::current_exception()).toStdString(),
                  "The plug-in \u201CSimple Amplifier\u201D stopped responding.");
    }
}

}  // namespace
}  // namespace tb::test
