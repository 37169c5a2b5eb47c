// Plug-ins that crash, hang or die take only their own slot down: the rack reports
// the slot, the rest of the mix plays on, Retry starts a fresh helper and no helper
// process is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "devices/Enumeration.h"
#include "platform/audio/null/NullBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/units/isolated/IsolatedUnit.h"
#include "platform/units/lv2/Lv2Provider.h"
#include "rack/Rack.h"
#include "support/EventLoop.h"

namespace tb::test {
namespace {

namespace audio = platform::audio;
using platform::isolated::IsolatedUnit;

// True while the process exists at all, a zombie included.
bool processExists(int pid) { return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid)); }

class Failures : public ::testing::Test {
protected:
    Failures() {
        std::vector<std::unique_ptr<audio::Backend>> backends;
        backends.push_back(std::make_unique<audio::NullBackend>());
        layer = std::make_unique<audio::SystemDeviceLayer>(std::move(backends));
        rack = Rack::create(engine::Render::create(*layer), registry);
        for (const auto& d : scanDevices(*layer, {}).value_or(std::vector<Device>{}))
            if (d.uid == audio::NullBackend::uid) rack->selectOutput(d, 0);
    }
    ~Failures() override {
        rack.reset();
        layer.reset();
    }

    Plugin plugin(const std::string& name) {
        for (const auto& c : provider->components())
            if (c.identifier == "urn:tonebench:test:" + name)
                return {c.description.type, c.description.subtype, c.description.maker,
                        "Tonebench Tests", c.name.substr(c.name.find(": ") + 2)};
        ADD_FAILURE() << name << " is not in the test bundle";
        return {};
    }

    std::shared_ptr<Slot> loadInto(int32_t index, const Plugin& p) {
        rack->assign(index, p, std::nullopt);
        auto slot = rack->slots[index];
        EXPECT_TRUE(runUntil([&] { return !slot->loading; }));
        return slot;
    }

    static int pidOf(const std::shared_ptr<Slot>& slot) {
        auto* unit = slot->instance ? dynamic_cast<IsolatedUnit*>(slot->instance.get()) : nullptr;
        return unit ? unit->helperPid() : 0;
    }

    // The steady tone's track: exactly 0.25 on the left, and still being rendered.
    void expectToneStillPlays() {
        rack->engine->peak(1, 0);
        const uint64_t start = rack->engine->rendered();
        ASSERT_TRUE(runUntil([&] { return rack->engine->rendered() > start + 4096; }));
        EXPECT_EQ(rack->engine->peak(1, 0), 0.25f);
    }

    std::shared_ptr<platform::lv2::Lv2Provider> provider =
        std::make_shared<platform::lv2::Lv2Provider>(TONEBENCH_TEST_LV2_PATH);
    std::unique_ptr<audio::SystemDeviceLayer> layer;
    platform::Registry registry{{provider}};
    std::shared_ptr<Rack> rack;
};

TEST_F(Failures, AFailingPluginTakesOnlyItsSlotDownAndComesBackOnRetry) {
    struct Case {
        const char* plugin;
        const char* name;
    };
    for (const Case c : {Case{"crash", "Crash On Note"}, Case{"hang", "Hang On Note"},
                         Case{"worker", "Die In Worker"}}) {
        SCOPED_TRACE(c.plugin);
        auto tone = loadInto(4, plugin("tone"));
        ASSERT_TRUE(tone->instance) << rack->message.toStdString();
        const Plugin bad = plugin(c.plugin);
        auto slot = loadInto(0, bad);
        ASSERT_TRUE(slot->instance) << rack->message.toStdString();
        EXPECT_EQ(rack->message.toStdString(), std::string(c.name) + " · isolated");
        const int pid = pidOf(slot);
        ASSERT_TRUE(processExists(pid));

        slot->instance->midiEvent(0x90, 60, 100, 0);
        const std::string failed = std::string(c.name) + " disconnected (-66749) · Retry";
        // A hung plug-in's blocks are reported before it is taken out. A loaded machine
        // may poll only once in the half second it is given, and the failure then has
        // the last word on the status line: every line the rack shows is watched.
        bool missed = false;
        rack->changed = [&] {
            missed = missed || rack->message.toStdString().starts_with(std::string(c.name) + " missed ");
        };
        EXPECT_TRUE(runUntil([&] {
            rack->poll();
            return rack->message.toStdString() == failed;
        })) << rack->message.toStdString();
        rack->changed = [] {};
        if (std::string(c.plugin) == "hang") {
            EXPECT_TRUE(missed);
        }
        EXPECT_FALSE(rack->slots[0]->instance);
        EXPECT_EQ(rack->slots[0]->plugin, bad);
        EXPECT_TRUE(runUntil([&] { return !processExists(pid); })) << "the helper was left behind";
        expectToneStillPlays();
        EXPECT_EQ(rack->slots[4], tone);

        // Retry: a fresh helper, working until the next note.
        auto again = loadInto(0, bad);
        ASSERT_TRUE(again->instance) << rack->message.toStdString();
        EXPECT_NE(pidOf(again), pid);
        EXPECT_EQ(rack->message.toStdString(), std::string(c.name) + " · isolated");
        expectToneStillPlays();
        rack->poll();
        EXPECT_EQ(rack->slots[0], again);
        EXPECT_TRUE(again->instance) << rack->message.toStdString();
        rack->assign(0, std::nullopt, std::nullopt);
    }
}

TEST_F(Failures, APluginThatAbortsWhileStartingFailsItsLoadWithAReason) {
    auto tone = loadInto(4, plugin("tone"));
    auto slot = loadInto(0, plugin("abort"));
    EXPECT_FALSE(slot->instance);
    EXPECT_EQ(rack->message.toStdString(), "The plug-in \u201CAbort On Start\u201D could not be started.");
    expectToneStillPlays();
}

// Nineteen helpers at once, all rendering; the rack ends with all of them running.
TEST_F(Failures, NineteenIsolatedSlotsPlayAndEndWithTheRack) {
    std::vector<int> pids;
    for (int32_t i = 0; i < 19; ++i) {
        auto slot = loadInto(i, plugin(engine::isInstrumentSlot(i) ? "tone" : "thru"));
        ASSERT_TRUE(slot->instance) << i << ": " << rack->message.toStdString();
        pids.push_back(pidOf(slot));
    }
    const uint64_t start = rack->engine->rendered();
    ASSERT_TRUE(runUntil([&] { return rack->engine->rendered() > start + 8192; }));
    rack->poll();
    for (int32_t i = 0; i < 19; ++i) EXPECT_TRUE(rack->slots[i]->instance) << i << ": " << rack->message.toStdString();
    // Four tones, each passed through three effects, then the master's three.
    rack->engine->peak(4, 0);
    const uint64_t again = rack->engine->rendered();
    ASSERT_TRUE(runUntil([&] { return rack->engine->rendered() > again + 16384; }));
    EXPECT_EQ(rack->engine->peak(4, 0), 1.0f);
    rack.reset();
    for (int pid : pids) EXPECT_FALSE(processExists(pid)) << pid;
}

}  // namespace
}  // namespace tb::test
