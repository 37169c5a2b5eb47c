#pragma once
// A rack on the real engine, with scripted devices and scripted plug-ins, driven on
// the test's event loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "platform/audio/scripted/ScriptedDeviceLayer.h"
#include "platform/tasks/Clock.h"
#include "rack/Rack.h"
#include "rack/ScriptedUnits.h"
#include "support/EventLoop.h"

namespace tb::test {

namespace audio = platform::audio;
using test::runUntil;

class RackTest : public ::testing::Test {
protected:
    RackTest() {
        for (const auto& p : {tape, echo, synth, piano}) provider->add(p);
        // Devices: 10 a stereo output at 48000 Hz, 11 one at 44100 Hz, 20 an 8-channel input.
        layer.add({10, "spk", "Speakers", 48000, 512, {2}, {}, {}, {}});
        layer.add({11, "hdp", "Headphones", 44100, 256, {2}, {}, {}, {}});
        layer.add({20, "mic", "Interface", 48000, 512, {}, {8},
                   {audio::floatStream(48000, 8, false)}, {}});
        makeRack(platform::systemClock());
    }

    ~RackTest() override {
        // Let every load end so that no task outlives the rack; the engine lets go of
        // each unit before its slot does.
        rack->engine->stop();
        for (int32_t i = 0; i < engine::slotCount; ++i) {
            rack->engine->install(nullptr, i);
            rack->slots[i]->unload();
        }
        while (provider->held()) provider->release();
        EXPECT_TRUE(runUntil([&] { return loadsRunning() == 0; }));
    }

    void makeRack(platform::Clock& clock) {
        rack = Rack::create(engine::Render::create(layer), registry, clock);
    }

    int loadsRunning() const {
        return int(std::count_if(pending.begin(), pending.end(), [](auto& h) { return !h.done(); }));
    }

    // Assigns, keeping the load's handle; the slot object made.
    std::shared_ptr<Slot> assign(int32_t index, std::optional<Plugin> plugin,
                                 std::optional<Source> source = std::nullopt) {
        rack->assign(index, plugin, source);
        auto slot = rack->slots[index];
        if (slot->loadTask) pending.push_back(*slot->loadTask);
        return slot;
    }

    // Assigns and waits for the load to end.
    std::shared_ptr<Slot> loadInto(int32_t index, const Plugin& plugin) {
        auto slot = assign(index, plugin);
        EXPECT_TRUE(runUntil([&] { return !slot->loading; }));
        return slot;
    }

    std::shared_ptr<ScriptedUnit> unitOf(const std::shared_ptr<Slot>& slot) {
        return std::dynamic_pointer_cast<ScriptedUnit>(slot->instance);
    }

    Device device(audio::ObjectId id) {
        const auto& d = layer.device(id);
        int64_t outs = 0, ins = 0;
        for (auto c : d.outputBuffers) outs += c;
        for (auto c : d.inputBuffers) ins += c;
        return {id, *d.name, d.rate, outs, ins, int64_t(d.buffer), *d.uid};
    }

    const Plugin tape = testPlugin("Tape", false);
    const Plugin echo = testPlugin("Echo", false);
    const Plugin synth = testPlugin("Synth", true);
    const Plugin piano = testPlugin("Piano", true);

    platform::ManualClock manualClock{true};  // lets a load's 30 seconds pass at once
    audio::ScriptedDeviceLayer layer;
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    platform::Registry registry{{provider}};
    std::shared_ptr<Rack> rack;
    std::vector<platform::AnyTaskHandle> pending;
};

}  // namespace tb::test
