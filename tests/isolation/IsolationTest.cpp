// LV2 plug-ins isolated in helper processes behave exactly as they do in process.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

#include "engine/EngineFixture.h"
#include "isolation/IsolationFixture.h"
#include "support/AllocationCounter.h"

namespace tb::test {
namespace {

struct Case {
    const char* uri;
    bool notes;
};

// Instruments (notes at frame offsets; the test tone follows time:Position) and
// effects (input).
const Case cases[] = {
    {"urn:tonebench:test:tone", false},
    {"http://drobilla.net/plugins/mda/JX10", true},
    {"http://drobilla.net/plugins/mda/Delay", false},
    {"http://lv2plug.in/plugins/eg-amp", false},
};

struct Rendered {
    std::vector<float> left, right;
    uint64_t allocations = 0;
};

Rendered renderAll(Unit& unit, TestSignal& signal) {
    TestClock clock;
    clock.bind(unit);
    prepare(unit, &signal);
    Rendered run;
    run.left.reserve(48000);
    run.right.reserve(48000);
    const std::vector<Parameter> parameters = unit.parameters();
    AllocationCounter counter(AllocationCounter::thisThread());  // the render thread
    for (int block = 0; block < 200; ++block) {
        if (block % 20 == 3) unit.midiEvent(0x90, uint8_t(48 + block % 24), 100, uint32_t(block % 200));
        // Parameter changes as a bound controller makes them.
        if (block % 50 == 25)
            for (const Parameter& p : parameters)
                unit.parameterEvent(p.id, p.minimum + (p.maximum - p.minimum) * float(block % 7) / 7, 9);
        if (block % 20 == 13) unit.midiEvent(0x80, uint8_t(48 + (block - 10) % 24), 0, 17);
        const uint32_t frames = block % 3 == 0 ? 256 : 128;
        EXPECT_EQ(renderBlock(unit, clock, frames, run.left, run.right), status::ok);
    }
    run.allocations = counter.count();
    return run;
}

TEST(Isolation, PluginsRenderBitIdenticalIsolatedAndInProcessWithoutAllocating) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        Loaded local = loadPlugin(c.uri, false);
        Loaded isolated = loadPlugin(c.uri, true);
        ASSERT_TRUE(local.unit && isolated.unit);
        EXPECT_TRUE(local.unit->loadedInProcess());
        EXPECT_FALSE(isolated.unit->loadedInProcess());
        // Exactness is the point here, not the deadline: no block may be missed.
        dynamic_cast<isolated::IsolatedUnit&>(*isolated.unit).setDeadlineShare(1000);
        TestSignal signal(48000);
        Rendered expected = renderAll(*local.unit, signal);
        Rendered got = renderAll(*isolated.unit, signal);
        EXPECT_EQ(got.allocations, 0u) << "the host's side of an isolated render allocated";
        ASSERT_EQ(got.left.size(), expected.left.size());
        EXPECT_TRUE(got.left == expected.left && got.right == expected.right);
        float peak = 0;
        for (float v : expected.left) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.f) << "the comparison needs a signal";
        auto* unit = dynamic_cast<isolated::IsolatedUnit*>(isolated.unit.get());
        ASSERT_TRUE(unit);
        EXPECT_EQ(unit->missedBlocks(), 0u);
    }
}

// State and parameters cross the process boundary both ways.
TEST(Isolation, StateAndParametersCrossToTheHelperAndBack) {
    const char* delay = "http://drobilla.net/plugins/mda/Delay";
    Loaded local = loadPlugin(delay, false);
    Loaded isolated = loadPlugin(delay, true);
    ASSERT_TRUE(local.unit && isolated.unit);
    ASSERT_EQ(local.unit->parameters().size(), isolated.unit->parameters().size());
    const Parameter p = isolated.unit->parameters().front();
    const float value = p.minimum + 0.37f * (p.maximum - p.minimum);
    local.unit->setParameter(p.id, value);
    isolated.unit->setParameter(p.id, value);
    EXPECT_EQ(isolated.unit->parameter(p.id), local.unit->parameter(p.id));
    EXPECT_EQ(isolated.unit->fullState()["controls"], local.unit->fullState()["controls"]);

    // A state saved in process restores isolated, and the other way round.
    Loaded fresh = loadPlugin(delay, true);
    ASSERT_TRUE(fresh.unit);
    EXPECT_FALSE(fresh.unit->setFullState(local.unit->fullState()));
    EXPECT_EQ(fresh.unit->parameter(p.id), value);
    Loaded back = loadPlugin(delay, false);
    EXPECT_FALSE(back.unit->setFullState(fresh.unit->fullState()));
    EXPECT_EQ(back.unit->parameter(p.id), value);

    // What the plug-in refuses in process it refuses isolated, with the same reason.
    PropertyDict bad;
    bad["controls"] = std::string("not a dictionary");
    auto refusedHere = local.unit->setFullState(bad);
    auto refusedThere = isolated.unit->setFullState(bad);
    ASSERT_TRUE(refusedHere && refusedThere);
    EXPECT_EQ(refusedThere->description, refusedHere->description);
    EXPECT_EQ(refusedThere->code, refusedHere->code);
}

// Four tracks of MDA JX10 and three effects, playing the test sequence through the
// engine: isolated, the tracks' chains render side by side, and the mix comes out the
// same as in process, without the render cycle allocating.
TEST(Isolation, AnEngineOfIsolatedTracksMixesExactlyAsInProcess) {
    const char* chain[4] = {"http://drobilla.net/plugins/mda/JX10", "http://drobilla.net/plugins/mda/Delay",
                            "http://lv2plug.in/plugins/eg-amp", "urn:tonebench:test:thru"};
    std::vector<float> mixes[2];
    for (bool isolated : {false, true}) {
        NoDevices devices;
        auto engine = engine::Render::create(devices);
        engine->graph().rate = 48000;
        std::vector<std::shared_ptr<Unit>> units;
        for (int32_t slot = 0; slot < 16; ++slot) {
            Loaded loaded = loadPlugin(chain[slot % 4], isolated);
            ASSERT_TRUE(loaded.unit);
            if (auto* unit = dynamic_cast<isolated::IsolatedUnit*>(loaded.unit.get())) unit->setDeadlineShare(1000);
            if (loaded.unit->inputBusCount()) {
                ASSERT_FALSE(loaded.unit->setInputFormat(0, 48000, 2));
            }
            ASSERT_FALSE(loaded.unit->setOutputFormat(0, 48000, 2));
            engine->bindClock(*loaded.unit);
            engine->install(loaded.unit.get(), slot);
            units.push_back(loaded.unit);
        }
        for (int32_t track = 0; track < 4; ++track) {
            engine->sequence(true, track);
            engine->level(0.5f, -0.5f + track / 3.0f, track);
        }
        engine->setRun(1);
        std::vector<float> out[2] = {std::vector<float>(256), std::vector<float>(256)};
        std::vector<float>& mix = mixes[isolated];
        mix.reserve(200 * 256 * 2);
        AllocationCounter counter(AllocationCounter::thisThread());  // the render thread
        for (int block = 0; block < 200; ++block) {
            platform::BufferListStorage<2> device;
            for (int c = 0; c < 2; ++c) device.buffers[c] = {1, 256 * 4, out[c].data()};
            TimeStamp stamp{block * 256.0, 0, 1};
            ASSERT_EQ(engine::Render::renderOutput(&engine->graph(), nullptr, &stamp, 0, 256, &device.list), 0);
            mix.insert(mix.end(), out[0].begin(), out[0].end());
            mix.insert(mix.end(), out[1].begin(), out[1].end());
        }
        EXPECT_EQ(counter.count(), 0u) << (isolated ? "isolated" : "in process");
        for (int32_t slot = 0; slot < 16; ++slot) {
            EXPECT_EQ(engine->failure(slot), 0) << slot;
            engine->install(nullptr, slot);
        }
    }
    float peak = 0;
    for (float v : mixes[0]) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.01f);
    EXPECT_TRUE(mixes[0] == mixes[1]) << "the isolated mix differs";
}

// Whether the process runs (a zombie is not running: it waits for its parent to reap it).
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t name = line.rfind(')');
    return name != std::string::npos && name + 2 < line.size() && line[name + 2] != 'Z';
}

// A host that is killed with its helpers running takes them with it.
TEST(Isolation, HelpersEndWithAHostThatIsKilled) {
    if (std::getenv("TONEBENCH_TEST_DYING_HOST")) {  // the host to be killed
        std::vector<std::shared_ptr<Unit>> units;
        for (int i = 0; i < 3; ++i) {
            units.push_back(loadPlugin("urn:tonebench:test:tone", true).unit);
            auto* unit = dynamic_cast<isolated::IsolatedUnit*>(units.back().get());
            std::printf("helper %d\n", unit ? unit->helperPid() : 0);
        }
        std::fflush(stdout);
        ::kill(getpid(), SIGKILL);
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string command = "TONEBENCH_TEST_DYING_HOST=1 '" + self +
                                "' --gtest_filter=Isolation.HelpersEndWithAHostThatIsKilled";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_TRUE(child);
    std::vector<int> helpers;
    char line[256];
    while (std::fgets(line, sizeof line, child))
        if (int pid = 0; std::sscanf(line, "helper %d", &pid) == 1) helpers.push_back(pid);
    pclose(child);
    ASSERT_EQ(helpers.size(), 3u);
    for (int pid : helpers) {
        EXPECT_GT(pid, 0);
        for (int i = 0; i < 500 && running(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(running(pid)) << "helper " << pid << " outlived its host";
    }
}

// A plug-in slower than real time misses blocks while the host plays; rendering
// offline it gets all the time it needs and misses none.
TEST(Isolation, OfflineEveryBlockIsWaitedFor) {
    for (bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "real time");
        Loaded loaded = loadPlugin("urn:tonebench:test:slow", true);
        ASSERT_TRUE(loaded.unit);
        auto& unit = dynamic_cast<isolated::IsolatedUnit&>(*loaded.unit);
        unit.setOffline(offline);
        TestClock clock;
        prepare(unit, nullptr);
        std::vector<float> left, right;
        for (int block = 0; block < 10; ++block) ASSERT_EQ(renderBlock(unit, clock, 256, left, right), status::ok);
        if (offline) {
            EXPECT_EQ(unit.missedBlocks(), 0u);
            EXPECT_EQ(left, std::vector<float>(left.size(), 0.25f));
        } else {
            EXPECT_GT(unit.missedBlocks(), 0u);
            EXPECT_EQ(left.front(), 0.f) << "a missed block is silent";
        }
    }
}

// The processors each of a helper's threads may run on.
std::vector<cpu_set_t> helperPlaces(int pid) {
    std::vector<cpu_set_t> places;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        cpu_set_t set;
        if (sched_getaffinity(std::stoi(task.path().filename()), sizeof set, &set) == 0) places.push_back(set);
    }
    return places;
}

// A host that waits idle for its helper has the block rendered on its own processor;
// one that sets the block going and renders other units meanwhile leaves the helper
// free to run anywhere again.
TEST(Isolation, AHelperRendersOnTheProcessorItsHostWaitsOn) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one processor only";
    Loaded loaded = loadPlugin("urn:tonebench:test:tone", true);
    ASSERT_TRUE(loaded.unit);
    auto& unit = dynamic_cast<isolated::IsolatedUnit&>(*loaded.unit);
    unit.setDeadlineShare(1000);  // a block missed on a busy machine would be placed apart
    TestClock clock;
    clock.bind(unit);
    prepare(unit, nullptr);
    const std::vector<cpu_set_t> atFirst = helperPlaces(unit.helperPid());

    int last = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) last = cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    std::vector<cpu_set_t> waited;
    {
        // The pinning ends with the block, even when an assertion leaves early.
        struct Unpin {
            const cpu_set_t& allowed;
            ~Unpin() { EXPECT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0); }
        } unpin{allowed};
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        std::vector<float> left, right;
        ASSERT_EQ(renderBlock(unit, clock, 256, left, right), status::ok);
        waited = helperPlaces(unit.helperPid());
    }
    EXPECT_TRUE(std::any_of(waited.begin(), waited.end(), [&](const cpu_set_t& s) { return CPU_EQUAL(&s, &one); }))
        << "the render thread moved to the host's processor";

    Unit* run[] = {&unit};
    unit.helper()->start(run, 1, {clock.sample, 0, 1}, 256, {});
    BufferListStorage<2> list;
    for (auto& b : list.buffers) b = {1, 256 * 4, nullptr};
    Status own = status::ok;
    ASSERT_EQ(unit.helper()->finish(nullptr, 256, list.list, &own), status::ok);
    EXPECT_EQ(own, status::ok);
    const std::vector<cpu_set_t> goingOn = helperPlaces(unit.helperPid());
    ASSERT_EQ(goingOn.size(), atFirst.size());
    for (size_t t = 0; t < goingOn.size(); ++t) EXPECT_TRUE(CPU_EQUAL(&goingOn[t], &atFirst[t]));
}

// A plug-in with a free-wheeling port hears 1 on it while the host renders offline and
// 0 otherwise, in process and isolated; the port is the host's, not a parameter.
TEST(Isolation, OfflineRendersSetTheFreeWheelingPort) {
    for (bool isolated : {false, true}) {
        SCOPED_TRACE(isolated ? "isolated" : "in process");
        Loaded loaded = loadPlugin("urn:tonebench:test:freewheel", isolated);
        ASSERT_TRUE(loaded.unit);
        Unit& unit = *loaded.unit;
        if (auto* helped = dynamic_cast<isolated::IsolatedUnit*>(&unit)) helped->setDeadlineShare(1000);
        EXPECT_TRUE(unit.parameters().empty());
        unit.setParameter(3, 1);
        TestClock clock;
        clock.bind(unit);
        prepare(unit, nullptr);
        for (bool offline : {false, true, false}) {
            unit.setOffline(offline);
            std::vector<float> left, right;
            ASSERT_EQ(renderBlock(unit, clock, 256, left, right), status::ok);
            EXPECT_EQ(left, std::vector<float>(256, offline ? 1.f : 0.f)) << (offline ? "offline" : "live");
        }
    }
}

// A helper that stops answering costs the render at most its deadline per block: the
// blocks play as silence and are counted until it counts as hung, then the render
// fails. One that dies fails the render and posts the invalidation.
TEST(Isolation, AHungOrDeadHelperFailsTheRenderAndMissedBlocksAreSilent) {
    for (const char* uri : {"urn:tonebench:test:hang", "urn:tonebench:test:crash"}) {
        SCOPED_TRACE(uri);
        Loaded loaded = loadPlugin(uri, true);
        ASSERT_TRUE(loaded.unit);
        auto& unit = dynamic_cast<isolated::IsolatedUnit&>(*loaded.unit);
        std::atomic<int> invalidations{0};
        unit.observeInvalidation([&] { ++invalidations; });
        TestClock clock;
        prepare(unit, nullptr);
        std::vector<float> left, right;
        unit.setDeadlineShare(1000);  // this block must not be missed, even on a busy machine
        ASSERT_EQ(renderBlock(unit, clock, 256, left, right), status::ok);
        EXPECT_EQ(left.back(), 0.25f);
        unit.setDeadlineShare(isolated::Helper::deadlineShare);

        unit.midiEvent(0x90, 60, 100, 0);
        Status s = status::ok;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (s == status::ok && std::chrono::steady_clock::now() < giveUp) {
            left.clear();
            right.clear();
            s = renderBlock(unit, clock, 256, left, right);
            if (s == status::ok) {
                EXPECT_EQ(left.back(), 0.f) << "a missed block is silent";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(s, status::instanceInvalidated);
        if (std::string(uri).ends_with("hang")) {
            EXPECT_GT(unit.missedBlocks(), 0u);
        }
        // Dead by itself, or ended as hung: either way gone, and reported once.
        for (int i = 0; i < 1000 && invalidations == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(invalidations.load(), 1);
        EXPECT_FALSE(unit.helperAlive());
        // No state is made up for it: a save that asks fails, naming the plug-in.
        try {
            unit.fullState();
            ADD_FAILURE() << "a gone helper gave a state";
        } catch (const platform::StateUnavailable& e) {
            EXPECT_EQ(e.error.code, status::instanceInvalidated);
            EXPECT_NE(e.error.description.find("stopped responding"), std::string::npos) << e.error.description;
        }
    }
}

// A helper that hangs in a render but is not yet declared hung, as at quit or when the
// rack is torn down mid-block: ending its unit takes a bounded time and ends the helper.
TEST(Isolation, EndingAUnitWhoseHelperHangsIsBounded) {
    Loaded loaded = loadPlugin("urn:tonebench:test:hang", true);
    ASSERT_TRUE(loaded.unit);
    auto& unit = dynamic_cast<isolated::IsolatedUnit&>(*loaded.unit);
    TestClock clock;
    prepare(unit, nullptr);
    std::vector<float> left, right;
    unit.setDeadlineShare(1000);
    ASSERT_EQ(renderBlock(unit, clock, 256, left, right), status::ok);
    unit.setDeadlineShare(isolated::Helper::deadlineShare);
    unit.midiEvent(0x90, 60, 100, 0);
    // One block missed: the helper is stuck in the plug-in, and not yet given up.
    ASSERT_EQ(renderBlock(unit, clock, 256, left, right), status::ok);
    ASSERT_GT(unit.missedBlocks(), 0u);
    ASSERT_TRUE(unit.helperAlive());
    const int pid = unit.helperPid();
    const auto begun = std::chrono::steady_clock::now();
    loaded.unit.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    EXPECT_NE(::kill(pid, 0), 0) << "the hanging helper was ended";
}

// The render thread spins for answers while spinning catches them, sleeps at once after
// a few spins in a row that did not, and spins again now and then to see whether it
// would pay again.
TEST(SpinPolicy, SleepsAtOnceAfterSpinsThatMissAndProbesNowAndThen) {
    using isolated::SpinPolicy;
    SpinPolicy policy;
    // Misses that are not all in a row never stop the spinning.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(policy.spin());
        policy.spun(i % SpinPolicy::missesBeforeSleeping == SpinPolicy::missesBeforeSleeping - 1);
    }
    for (uint32_t i = 0; i < SpinPolicy::missesBeforeSleeping; ++i) {
        ASSERT_TRUE(policy.spin());
        policy.spun(false);
    }
    // Asleep for a while, then one probe; a probe that misses sends it back to sleep.
    for (int round = 0; round < 2; ++round) {
        for (uint32_t i = 0; i < SpinPolicy::blocksBetweenProbes; ++i) ASSERT_FALSE(policy.spin()) << i;
        ASSERT_TRUE(policy.spin());
        policy.spun(round == 1);
    }
    // A probe that caught its answer: every block spins again.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(policy.spin());
}

}  // namespace
}  // namespace tb::test
