// The built-in units inside the engine's render cycle: a full rack of them plays the
// test sequence without allocating, and the delay follows the engine's tempo.
#include "engine/EngineFixture.h"
#include "support/AllocationCounter.h"
#include "units/builtin/BuiltinFixture.h"

namespace tb::test {
namespace {

// Places units in the engine's slots, drives its render cycle and examines what comes out. The
// fixture owns the units while the engine is handed plain pointers, so clear() has to empty the
// slots before it releases them. One test counts allocations over a long run, the other measures
// the distance between a note and its echo at two tempos.
class BuiltinRack : public EngineTest {
protected:
    // Configures buses as the rack does, binds the clock and installs the unit.
    Unit& place(FourCC subtype, int32_t slot) {
        auto unit = instantiateBuiltin(subtype);
        EXPECT_TRUE(unit);
        if (unit->inputBusCount()) {
            EXPECT_FALSE(unit->setInputFormat(0, 48000, 2));
        }
        EXPECT_FALSE(unit->setOutputFormat(0, 48000, 2));
        unit->setMaximumFramesToRender(4096);
        engine->bindClock(*unit);
        engine->install(unit.get(), slot);
        EXPECT_EQ(engine->failure(slot), 0) << "slot " << slot;
        // Keeps the unit alive while it is installed; the returned reference is good until
        // clear().
        units.push_back(unit);
        return *unit;
    }
    void TearDown() override { clear(); }
    // The order matters: releasing the units first would leave the engine with pointers to
    // destroyed objects.
    void clear() {
        for (int32_t s = 0; s < engine::slotCount; ++s) engine->install(nullptr, s);
        units.clear();
    }
    // Renders `frames` frames in blocks of `n`, collecting the master's left channel.
    std::vector<float> play(uint32_t frames, uint32_t n = 256) {
        // Rounds up to whole blocks, so 48000 frames in blocks of 256 give 48128.
        std::vector<float> left;
        for (uint32_t done = 0; done < frames; done += n) {
            EXPECT_EQ(block(n), 0);
            left.insert(left.end(), out[0].begin(), out[0].begin() + n);
        }
        return left;
    }
    std::vector<std::shared_ptr<Unit>> units;
};

TEST_F(BuiltinRack, AFullRackOfBuiltinUnitsPlaysWithoutAllocating) {
    const FourCC effects[] = {fourcc("dly1"), fourcc("rvb1"), fourcc("flt1"), fourcc("cmp1"), fourcc("gan1")};
    // Advances only on effect slots and wraps, so the effects are dealt out in turn.
    int e = 0;
    for (int32_t s = 0; s < engine::slotCount; ++s)
        place(engine::isInstrumentSlot(s) ? fourcc("syn1") : effects[e++ % std::size(effects)], s);
    for (int t = 0; t < 4; ++t) engine->sequence(true, t);
    engine->setTempo(140);
    engine->setRun(1);
    // Allocated ahead of the counter and large enough for the longest block.
    std::vector<float> device[2] = {std::vector<float>(4096), std::vector<float>(4096)};
    BufferListStorage<2> list;
    for (int c = 0; c < 2; ++c) list.buffers[c] = {1, 4096 * 4, device[c].data()};

    uint64_t allocations;
    float loudest = 0;
    bool finite = true;
    {
        AllocationCounter counter;
        double time = 0;
        for (int b = 0; b < 300; ++b) {
            // Every fifth block is long: 60 of 4096 and 240 of 256 make 307200 frames.
            const uint32_t n = b % 5 == 0 ? 4096 : 256;
            for (int c = 0; c < 2; ++c) list.buffers[c].bytes = n * 4;
            TimeStamp stamp{time, 0, 1};
            ASSERT_EQ(engine::Render::renderOutput(&engine->graph(), nullptr, &stamp, 0, n, &list.list), 0);
            for (uint32_t i = 0; i < n; ++i) {
                // Tracked apart from the peak, because std::max with these arguments keeps the old
                // value when the sample is NaN.
                finite = finite && std::isfinite(device[0][i]);
                loudest = std::max(loudest, std::fabs(device[0][i]));
            }
            time += n;
        }
        // Read inside the scope and checked after it, so the checks themselves are not counted.
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(finite);
    EXPECT_GT(loudest, 0.01f);
    for (int32_t s = 0; s < engine::slotCount; ++s) EXPECT_EQ(engine->failure(s), 0) << "slot " << s;
}

TEST_F(BuiltinRack, DelayEchoesOnTheEngineTempo) {
    for (double tempo : {100.0, 150.0}) {
        SCOPED_TRACE(tempo);
        // Gives the second tempo new units, with no echo left from the first.
        clear();
        // A short blip from the synth, echoed a quarter note later.
        Unit& synth = place(fourcc("syn1"), 0);
        setParam(synth, "Decay", 2);
        setParam(synth, "Sustain", 0);
        Unit& delay = place(fourcc("dly1"), 1);
        setParam(delay, "Division", 8);
        // An even mix keeps the blip audible beside its echo, since both are located in the same
        // output.
        setParam(delay, "Mix", 50);
        setParam(delay, "Feedback", 0);
        engine->setTempo(tempo);
        synth.midiEvent(0x90, 72, 127, 0);
        std::vector<float> left = play(48000);
        const size_t blip = loudest(left, 0, 4800);
        const size_t echo = loudest(left, 4800);
        // Measured from blip to echo, so the synth's attack time cancels out: 28800 frames at 100
        // beats per minute, 19200 at 150.
        EXPECT_NEAR(double(echo - blip), 60.0 / tempo * 48000, 2.0);
        EXPECT_GT(std::fabs(left[echo]), 0.3f * std::fabs(left[blip]));
    }
}

}  // namespace
}  // namespace tb::test
