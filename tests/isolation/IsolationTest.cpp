// LV2 plug-ins isolated in helper processes behave exactly as they do in process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
    // This thread is the render thread; the unit's own control threads may allocate.
    AllocationCounter counter(AllocationCounter::thisThread());
    for (int block = 0; block < 200; ++block) {
        if (block % 20 == 3) unit.midiEvent(0x90, uint8_t(48 + block % 24), 100, uint32_t(block % 200));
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
        unit.setDeadlineShare(isolated::IsolatedUnit::deadlineShare);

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
            EXPECT_TRUE(unit.helperAlive()) << "hung, not dead, until the unit goes";
        } else {
            for (int i = 0; i < 200 && invalidations == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(invalidations.load(), 1);
            EXPECT_FALSE(unit.helperAlive());
        }
        // What was saved before stays available.
        EXPECT_TRUE(unit.fullState().count("controls") || unit.fullState().count("parameters"));
    }
}

}  // namespace
}  // namespace tb::test
