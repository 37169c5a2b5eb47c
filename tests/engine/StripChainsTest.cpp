// Strips whose units render elsewhere: a run of one helper's units goes in one piece,
// units rendered here split runs, failures reach the right slots, runs queued on one
// processor behind one that does not finish go on, and runs go side by side only
// when that pays.
#include <algorithm>
#include <vector>

#include "EngineFixture.h"
#include "TestUnits.h"
#include "engine/StripChains.h"
#include "platform/units/ChainRenderer.h"

namespace tb::test {
namespace {

using platform::ChainRenderer;
using platform::RunPlacement;

// The units a chain renderer holds: an instrument plays `value`, an effect adds it to
// its input.
class ChainedUnit : public platform::Unit {
public:
    ChainedUnit(ChainRenderer& chain, bool instrument, float value)
        : Unit(instrument ? 0 : 1, 1), value(value), chain_(chain) {}
    ChainRenderer* chainRenderer() override { return &chain_; }
    Status render(RenderFlags*, const TimeStamp&, uint32_t, uint32_t, BufferList&) override {
        return platform::status::unsupportedOperation;  // never here: its chain renders it
    }
    Status input(const TimeStamp& time, uint32_t frames, float* into) const {
        if (inputBusCount() == 0) {
            std::fill(into, into + frames, 0.0f);
            return platform::status::ok;
        }
        platform::BufferListStorage<2> list;
        for (auto& b : list.buffers) b = {1, frames * 4, nullptr};
        RenderFlags flags = 0;
        const Status s = pullInput(&flags, time, frames, list.list);
        if (s == platform::status::ok) std::copy_n(static_cast<const float*>(list.buffers[0].data), frames, into);
        return s;
    }

    float value;

private:
    ChainRenderer& chain_;
};

// The runs placed on one processor render there one after the other, as set going.
struct Processor {
    std::vector<ChainRenderer*> queue;
};

// Stands in for a helper process: it renders a run as soon as every run queued before
// it on the processor has rendered or gone elsewhere, unless it hangs. A run that has
// not rendered by its finish plays as silence, as a missed block does.
class ScriptedChain : public ChainRenderer {
public:
    explicit ScriptedChain(Processor& processor) : processor_(processor) {}

    uint32_t longestRun() const override { return 8; }
    void start(platform::Unit* const* units, uint32_t count, const TimeStamp& time, uint32_t frames,
               const RunPlacement& placement) override {
        runs.push_back(count);
        placements.push_back(placement.cpu);
        pulled = static_cast<ChainedUnit*>(units[0])->input(time, frames, signal_);
        for (uint32_t i = 0; i < count; ++i) {
            const auto& unit = *static_cast<ChainedUnit*>(units[i]);
            for (uint32_t k = 0; k < frames; ++k) signal_[k] = unit.inputBusCount() ? signal_[k] + unit.value : unit.value;
        }
        moved = false;
        if (placement.cpu >= 0) processor_.queue.push_back(this);
    }
    Status finish(RenderFlags*, uint32_t frames, BufferList& list, Status* statuses) override {
        const bool rendered = done();
        std::erase(processor_.queue, this);
        for (uint32_t i = 0; i < runs.back(); ++i) statuses[i] = i == failingEntry ? failWith : platform::status::ok;
        if (whole != platform::status::ok) return whole;
        for (uint32_t c = 0; c < list.count; ++c) {
            auto* out = static_cast<float*>(list.buffers[c].data);
            for (uint32_t k = 0; k < frames; ++k) out[k] = rendered ? signal_[k] : 0.0f;
        }
        return pulled;
    }
    int64_t renderedNanoseconds() const override { return cost; }
    bool await(int64_t) override { return done(); }
    void moveAway() override {
        moved = true;
        std::erase(processor_.queue, this);
    }

    std::vector<uint32_t> runs;        // the length of every run set going
    std::vector<int32_t> placements;   // where each was placed
    bool hangs = false;
    bool moved = false;
    int64_t cost = 5'000;
    uint32_t failingEntry = ~0u;
    Status failWith = platform::status::ok;
    Status whole = platform::status::ok;

private:
    bool done() const {
        if (hangs) return false;
        const auto at = std::find(processor_.queue.begin(), processor_.queue.end(), this);
        return std::all_of(processor_.queue.begin(), at, [](ChainRenderer* before) {
            return static_cast<ScriptedChain*>(before)->done();
        });
    }

    Processor& processor_;
    float signal_[engine::maxFrames] = {};
    Status pulled = platform::status::ok;
};

class StripChains : public EngineTest {
protected:
    Processor processor;
    ScriptedChain a{processor}, b{processor};
};

TEST_F(StripChains, ARunOfOneHelperGoesInOnePieceAndUnitsRenderedHereSplitIt) {
    ChainedUnit instrument(a, true, 0.5f), first(a, false, 1), last(a, false, 4);
    GainEffect here(2.0f);
    engine->install(&instrument, 0);
    engine->install(&first, 1);
    engine->install(&here, 2);
    engine->install(&last, 3);
    ASSERT_EQ(block(64), 0);
    EXPECT_EQ(a.runs, (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(out[0][63], (0.5f + 1) * 2 + 4);

    // A bypassed unit passes the signal on inside the run, as it would here.
    engine->bypass(true, 1);
    engine->bypass(true, 2);
    a.runs.clear();
    ASSERT_EQ(block(64), 0);
    EXPECT_EQ(a.runs, (std::vector<uint32_t>{2}));
    EXPECT_EQ(out[0][63], 0.5f + 4);
}

TEST_F(StripChains, AFailingUnitLeavesItsRunAndAHelperGoneTakesTheWholeRun) {
    ChainedUnit instrument(a, true, 0.5f), effect(a, false, 1);
    ChainedUnit other(b, true, 0.25f);
    engine->install(&instrument, 0);
    engine->install(&effect, 1);
    engine->install(&other, 4);
    a.failingEntry = 1;
    a.failWith = -10874;
    ASSERT_EQ(block(64), 0);
    EXPECT_EQ(engine->failure(0), 0);
    EXPECT_EQ(engine->failure(1), -10874);

    b.whole = platform::status::instanceInvalidated;
    ASSERT_EQ(block(64), 0);
    EXPECT_EQ(engine->failure(4), platform::status::instanceInvalidated);
    EXPECT_EQ(engine->failure(0), 0) << "another helper's units play on";
}

// Runs on this processor render in the order they were set going: one that hangs would
// hold up the others until their deadline, so it goes elsewhere and they play.
TEST_F(StripChains, RunsQueuedBehindOneThatHangsGoOnInTheSameBlock) {
    ChainedUnit stuck(a, true, 0.5f), playing(b, true, 0.25f);
    engine->install(&stuck, 0);
    engine->install(&playing, 4);
    a.hangs = true;
    ASSERT_EQ(block(64), 0);
    ASSERT_GE(b.placements.back(), 0) << "light runs render on this processor";
    EXPECT_TRUE(a.moved);
    EXPECT_EQ(out[0][0], 0.25f) << "the run behind the hung one was heard";
}

TEST_F(StripChains, HeavyRunsGoSideBySideAndLightOnesStayOnThisProcessor) {
    ChainedUnit one(a, true, 0.5f), two(b, true, 0.25f);
    engine->install(&one, 0);
    engine->install(&two, 4);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(block(64), 0);
    EXPECT_GE(a.placements.back(), 0);
    EXPECT_GE(b.placements.back(), 0);
    a.cost = b.cost = 400'000;
    for (int i = 0; i < 40; ++i) ASSERT_EQ(block(64), 0);
    EXPECT_EQ(a.placements.back(), -1);
    EXPECT_EQ(b.placements.back(), -1);
    EXPECT_EQ(out[0][0], 0.75f);
}

// Work near the line must not switch placement every block: it goes side by side only
// once that saves clearly more than the hand-overs, and stays until it saves less.
TEST(ParallelPays, GoesSideBySideWithAMarginAndStaysUntilItNoLongerPays) {
    constexpr float g = engine::parallelGainNs;
    struct Case {
        const char* what;
        float shorter;  // the cost of the second part; the first costs more
        uint32_t rounds;
        bool before, after;
    };
    const Case cases[] = {
        {"clearly pays", 2.0f * g, 1, false, true},
        {"pays but not clearly", 1.2f * g, 1, false, false},
        {"already side by side and still pays", 1.2f * g, 1, true, true},
        {"already side by side and no longer pays", 0.9f * g, 1, true, false},
        {"more hand-overs cost more", 2.0f * g, 2, false, false},
    };
    for (const Case& c : cases) {
        const float costs[] = {5.0f * g, c.shorter, 0, 0};
        std::atomic<bool> sideBySide = c.before;
        EXPECT_EQ(engine::parallelPays(costs, 0b11, c.rounds, sideBySide), c.after) << c.what;
        EXPECT_EQ(sideBySide.load(), c.after) << c.what;
    }
    std::atomic<bool> sideBySide = true;
    const float alone[] = {50.0f * g, 0, 0, 0};
    EXPECT_FALSE(engine::parallelPays(alone, 0b1, 1, sideBySide)) << "one part never goes elsewhere";
}

}  // namespace
}  // namespace tb::test
