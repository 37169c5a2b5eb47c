// Rendering every built-in unit allocates nothing, whatever MIDI and parameter
// changes arrive meanwhile.
#include "support/AllocationCounter.h"
#include "units/builtin/BuiltinFixture.h"

namespace tb::test {
namespace {

// Prepares every unit first, then renders them block by block under an allocation counter while
// parameters, tempo, block length and buffer ownership keep changing. The synth also gets bursts
// of notes and controllers. Whatever the loop needs is built before counting starts.
TEST(BuiltinRealTime, RenderingEveryUnitAllocatesNothing) {
    const FourCC subtypes[] = {fourcc("syn1"), fourcc("dly1"), fourcc("rvb1"),
                               fourcc("flt1"), fourcc("cmp1"), fourcc("gan1")};
    std::vector<std::shared_ptr<Unit>> units;
    std::vector<std::vector<Parameter>> parameters;
    TestInput input;
    input.signal = sine(220);
    double tempo = 133;
    for (FourCC s : subtypes) {
        auto unit = instantiateBuiltin(s);
        ASSERT_TRUE(unit);
        prepareUnit(*unit);
        if (unit->inputBusCount()) input.attach(*unit);
        // Holds the tempo by reference, so the change at the end of a block reaches every unit in
        // the next one.
        unit->setMusicalContextQuery([&tempo](double* bpm, double*, long*, double*, long*, double*) {
            if (bpm) *bpm = tempo;
            return true;
        });
        units.push_back(unit);
        parameters.push_back(unit->parameters());
    }
    Stereo buffers(4096);
    BufferListStorage<2> list;
    TimeStamp time;
    uint64_t allocations = 0;
    {
        AllocationCounter counter;
        for (int block = 0; block < 200; ++block) {
            const uint32_t frames = block % 3 == 0 ? 4096 : 256;
            // Relies on syn1 being first in the list of subtypes.
            Unit& synth = *units[0];
            if (block % 10 == 0)
                for (uint8_t n = 0; n < 20; ++n) synth.midiEvent(0x90, 36 + n * 2, 90, n * 11);
            // Bend, pedal down, all notes off, pedal up, then all sound off, at rising offsets
            // within the shortest block.
            if (block % 10 == 5) {
                synth.midiEvent(0xE0, 0, 0x60, 7);
                synth.midiEvent(0xB0, 64, 127, 0);
                synth.midiEvent(0xB0, 123, 0, 30);
                synth.midiEvent(0xB0, 64, 0, 60);
                synth.midiEvent(0xB0, 120, 0, 200);
            }
            for (size_t u = 0; u < units.size(); ++u) {
                Unit* unit = units[u].get();
                for (const auto& p : parameters[u])
                    unit->setParameter(p.id, block % 2 ? p.maximum : p.minimum);
                // Set again for each unit, since the size and the null buffers vary by block.
                for (int c = 0; c < 2; ++c)
                    list.buffers[c] = {1, frames * 4, block % 4 == 1 ? nullptr : buffers.channel(c).data()};
                ASSERT_EQ(unit->render(nullptr, time, 0, frames, list.list), status::ok);
            }
            tempo = block % 2 ? 61 : 177;
            // Moved on only after all units have rendered, so each effect reads the same input
            // frames.
            input.position += frames;
        }
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace tb::test
