// Plug-ins that crash, hang or die take down only the units of their helper: the
// rack reports the one to blame, the rest of the mix plays on, Retry starts a fresh
// helper and no helper process is left behind.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "devices/Enumeration.h"
#include "platform/audio/null/NullBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/units/builtin/BuiltinProvider.h"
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

// A rack on the Null Output with the test bundle and the built-in units.
class IsolatedRack {
protected:
    explicit IsolatedRack(Isolation isolation) {
        std::vector<std::unique_ptr<audio::Backend>> backends;
        backends.push_back(std::make_unique<audio::NullBackend>());
        layer = std::make_unique<audio::SystemDeviceLayer>(std::move(backends));
        rack = Rack::create(engine::Render::create(*layer), registry);
        rack->isolation = isolation;
        for (const auto& d : scanDevices(*layer, {}).value_or(std::vector<Device>{}))
            if (d.uid == audio::NullBackend::uid) rack->selectOutput(d, 0);
    }
    ~IsolatedRack() {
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
        EXPECT_TRUE(rack->slots[4]->instance) << "the tone was taken out with the failing plug-in";
        rack->engine->peak(1, 0);
        const uint64_t start = rack->engine->rendered();
        ASSERT_TRUE(runUntil([&] { return rack->engine->rendered() > start + 4096; }));
        EXPECT_EQ(rack->engine->peak(1, 0), 0.25f);
    }

    std::shared_ptr<platform::lv2::Lv2Provider> provider =
        std::make_shared<platform::lv2::Lv2Provider>(TONEBENCH_TEST_LV2_PATH);
    std::unique_ptr<audio::SystemDeviceLayer> layer;
    platform::Registry registry{{platform::builtin::provider(), provider}};
    std::shared_ptr<Rack> rack;
};

class Failures : public ::testing::TestWithParam<Isolation>, protected IsolatedRack {
protected:
    Failures() : IsolatedRack(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Isolations, Failures, ::testing::Values(Isolation::perPlugin, Isolation::perStrip),
                         [](const auto& info) { return info.param == Isolation::perStrip ? "PerStrip" : "PerPlugin"; });

TEST_P(Failures, AFailingPluginTakesOnlyItsSlotDownAndComesBackOnRetry) {
    struct Case {
        const char* plugin;
        const char* name;
        const char* status;  // after the name: a hung helper was ended, the others died
    };
    for (const Case c : {Case{"crash", "Crash On Note", " disconnected"}, Case{"hang", "Hang On Note", " stopped responding"},
                         Case{"worker", "Die In Worker", " disconnected"}}) {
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
        const std::string failed = std::string(c.name) + c.status + " (-66749) · Retry";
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

// Every thread of the process, and so every helper it starts, on the one processor
// the test began on, for the fixture's lifetime; threads started meanwhile (a pool's,
// which later tests use) get the whole set back with the others.
class OneProcessor {
public:
    OneProcessor() {
        sched_getaffinity(0, sizeof all_, &all_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        everyThread(one);
    }
    ~OneProcessor() { everyThread(all_); }

private:
    static void everyThread(const cpu_set_t& set) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
            sched_setaffinity(std::stoi(task.path().filename()), sizeof set, &set);
    }
    cpu_set_t all_;
};

// A plug-in that spins in its helper at the host's real-time priority would starve a
// helper beside it on its processor, which then looks hung too; on a machine of one
// processor there is no other to go to.
class OneProcessorFailures : public ::testing::Test, protected OneProcessor, protected IsolatedRack {
protected:
    OneProcessorFailures() : IsolatedRack(Isolation::perPlugin) {}
};

TEST_F(OneProcessorFailures, AHungPluginTakesOnlyItselfDown) {
    auto tone = loadInto(4, plugin("tone"));
    ASSERT_TRUE(tone->instance) << rack->message.toStdString();
    auto slot = loadInto(0, plugin("hang"));
    ASSERT_TRUE(slot->instance) << rack->message.toStdString();
    slot->instance->midiEvent(0x90, 60, 100, 0);
    EXPECT_TRUE(runUntil([&] {
        rack->poll();
        return !rack->slots[0]->instance;
    }));
    EXPECT_EQ(rack->message.toStdString(), "Hang On Note stopped responding (-66749) \u00B7 Retry");
    expectToneStillPlays();
}

// Why goes to the slot's tooltip: the helper died of the plug-in's abort, or the
// loader refused the plug-in's library, in its own words.
TEST_P(Failures, APluginThatCannotStartFailsItsLoadWithAReason) {
    struct Case {
        const char* plugin;
        const char* name;
        const char* reason;
    };
    auto tone = loadInto(4, plugin("tone"));
    for (const Case& c : {Case{"abort", "Abort On Start", "signal 6"},
                          Case{"unlinked", "Needs A Missing Function", "undefined symbol: tonebench_missing_function"}}) {
        auto slot = loadInto(0, plugin(c.plugin));
        EXPECT_FALSE(slot->instance) << c.plugin;
        EXPECT_EQ(rack->message.toStdString(), std::string("The plug-in \u201C") + c.name + "\u201D could not be started.");
        ASSERT_TRUE(slot->problem) << c.plugin;
        EXPECT_NE(slot->problem->toStdString().find(c.reason), std::string::npos) << slot->problem->toStdString();
        expectToneStillPlays();
    }
}

// Nineteen helpers at once, all rendering; the rack ends with all of them running.
TEST_P(Failures, NineteenIsolatedSlotsPlayAndEndWithTheRack) {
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

// Isolated by strip, a strip's units share one helper, built-in units beside plug-ins
// included. A plug-in that fails in it takes the strip's slots down and the status
// line names it; another strip plays on sample for sample; Retry on any of the failed
// slots brings the strip back with each slot's state in a fresh helper.
class StripFailures : public ::testing::Test, protected IsolatedRack {
protected:
    StripFailures() : IsolatedRack(Isolation::perStrip) {}

    static Plugin builtIn(platform::FourCC type, platform::FourCC subtype, const char* name) {
        return {type, subtype, platform::builtin::maker, "Tonebench", name};
    }
    // Loads the slot as a session does, with its state, and puts it in place.
    std::shared_ptr<Slot> restore(int32_t index, const Plugin& p, const platform::PropertyDict& state) {
        auto slot = runTask(rack->restoreSlot(index, {p, platform::toBinaryPropertyList(state), false},
                                              rack->output->rate, true));
        EXPECT_TRUE(slot->instance) << index << ": " << (slot->problem ? slot->problem->toStdString() : "");
        rack->engine->stop();
        rack->place(index, slot);
        rack->startEngine();
        return slot;
    }
    float parameterNamed(const std::shared_ptr<Slot>& slot, const std::string& name) {
        for (const auto& p : slot->instance->parameters())
            if (p.name == name) return slot->instance->parameter(p.id);
        ADD_FAILURE() << name << " is not a parameter";
        return 0;
    }
    // Takes what the master played since the last look: frames of the steady tone, and
    // the others, which a missed block leaves silent.
    void listen() {
        float left[4096], right[4096];
        for (uint32_t n; (n = rack->engine->drain(left, right, 4096)) > 0;)
            for (uint32_t k = 0; k < n; ++k) {
                silent += left[k] == 0;
                wrong += left[k] != 0.25f && left[k] != 0;
            }
    }
    // The tone played on, sample for sample. A machine busy with other work may make it
    // miss some blocks (17 seen with every core taken by other tests), the more as a hung
    // strip's waits take the cycle's time; a strip held up by another's failure misses
    // the whole hang, near a hundred.
    void expectToneThroughout() {
        listen();
        EXPECT_EQ(wrong, 0u);
        EXPECT_LE(silent, 24 * rack->output->buffer) << "the other strip was held up";
        silent = wrong = 0;
    }
    uint64_t silent = 0, wrong = 0;
};

TEST_F(StripFailures, AFailingPlugInTakesItsStripDownAndRetryBringsItBackWithItsStates) {
    const Plugin synth = builtIn(platform::kind::instrument, platform::fourcc("syn1"), "Synth");
    const Plugin gain = builtIn(platform::kind::effect, platform::fourcc("gan1"), "Gain");
    const platform::PropertyDict synthState{{"parameters", platform::PropertyDict{{"Cutoff", 1234.0}}}};
    const platform::PropertyDict gainState{{"parameters", platform::PropertyDict{{"Gain", -7.0}}}};
    struct Case {
        const char* plugin;
        const char* name;
        const char* status;
    };
    for (const Case c : {Case{"crash-effect", "Crash On Note Effect", " disconnected"},
                         Case{"hang-effect", "Hang On Note Effect", " stopped responding"},
                         Case{"worker-effect", "Die In Worker Effect", " disconnected"}}) {
        SCOPED_TRACE(c.plugin);
        auto tone = loadInto(4, plugin("tone"));
        ASSERT_TRUE(tone->instance) << rack->message.toStdString();
        const Plugin bad = plugin(c.plugin);
        std::shared_ptr<Slot> strip[3] = {restore(0, synth, synthState), restore(1, bad, {}), restore(2, gain, gainState)};
        for (const auto& slot : strip) ASSERT_TRUE(slot->instance);
        const int pid = pidOf(strip[1]);
        EXPECT_EQ(pidOf(strip[0]), pid) << "the built-in instrument shares the strip's helper";
        EXPECT_EQ(pidOf(strip[2]), pid) << "the built-in effect shares the strip's helper";
        EXPECT_NE(pidOf(tone), pid);
        // The master plays the tone's strip alone, exactly: track A is silent.
        rack->engine->level(0, 0, 0);
        rack->engine->setRecording(true);
        listen();
        silent = wrong = 0;

        strip[1]->instance->midiEvent(0x90, 60, 100, 0);
        const std::string failed = std::string(c.name) + c.status + " (-66749) \u00B7 Retry";
        EXPECT_TRUE(runUntil([&] {
            listen();
            rack->poll();
            return rack->message.toStdString() == failed;
        })) << rack->message.toStdString();
        for (int32_t i = 0; i < 3; ++i) {
            EXPECT_FALSE(rack->slots[i]->instance) << i;
            EXPECT_TRUE(rack->slots[i]->plugin) << i;
        }
        EXPECT_TRUE(runUntil([&] { return !processExists(pid); })) << "the helper was left behind";
        const uint64_t start = rack->engine->rendered();
        ASSERT_TRUE(runUntil([&] {
            listen();
            return rack->engine->rendered() > start + 8192;
        }));
        expectToneThroughout();

        // Retry on the instrument's slot: the whole strip comes back, states and all.
        rack->assign(0, synth, std::nullopt);
        ASSERT_TRUE(runUntil([&] {
            return std::all_of(rack->slots.begin(), rack->slots.begin() + 3, [](auto& s) { return !s->loading; });
        }));
        std::shared_ptr<Slot> again[3] = {rack->slots[0], rack->slots[1], rack->slots[2]};
        for (const auto& slot : again) ASSERT_TRUE(slot->instance) << rack->message.toStdString();
        EXPECT_NE(pidOf(again[1]), pid);
        EXPECT_EQ(pidOf(again[0]), pidOf(again[1]));
        EXPECT_EQ(pidOf(again[2]), pidOf(again[1]));
        EXPECT_EQ(parameterNamed(again[0], "Cutoff"), 1234.0f);
        EXPECT_EQ(parameterNamed(again[2], "Gain"), -7.0f);
        rack->engine->setRecording(false);
        for (int32_t i : {0, 1, 2, 4}) rack->assign(i, std::nullopt, std::nullopt);
    }
}

}  // namespace
}  // namespace tb::test
