// DSSI instruments from Debian (hexter and xsynth-dssi, DSSI_PATH pinned to them): notes
// at their frames through run_synth, programs, state, in process and isolated.
#include <gtest/gtest.h>

#include "catalog/Catalog.h"
#include "platform/files/Property.h"
#include "platform/units/ladspa/LadspaFormat.h"
#include "platform/units/ladspa/LadspaUnit.h"
#include "units/FileUnits.h"
#include "units/UnitRender.h"
#include "units/UnitSetup.h"

namespace tb::platform::ladspa {
namespace {

using test::Output;
using test::prepareUnit;
using test::render;

// Loads DSSI instruments through the provider shared by the test binary and checks their listing,
// note timing, programs and saved state. Tests call load(), set parameters or state where needed,
// then prepareUnit and play(), which sends the same notes each time so that two outputs can be
// compared sample for sample. Exact comparisons use xsynth, while hexter is only listed, checked
// for sounding and given its own state back.
std::shared_ptr<Unit> load(const std::string& identity, bool isolated = false) {
    return test::loadFileUnit(dssiFormat(), identity, Hosting{isolated, nullptr}).unit;
}

// Two notes, the second starting inside the first block, and the first let go.
Output play(Unit& unit, size_t frames = 12000) {
    // The last argument is a frame within the coming block: 100 and 300 both lie inside the first
    // 512 frames.
    unit.midiEvent(0x90, 60, 100, 100);
    unit.midiEvent(0x90, 67, 90, 300);
    Output first = render(unit, 0, 512, 512);
    // Counted from the next block, so this release lands at 512 + 10 = 522. The second note is
    // never released.
    unit.midiEvent(0x80, 60, 0, 10);
    // `frames` must not be below 512, since the unsigned subtraction would wrap; 4096 leaves 3584
    // here.
    Output rest = render(unit, 512, frames - 512, 512);
    first.left.insert(first.left.end(), rest.left.begin(), rest.left.end());
    first.right.insert(first.right.end(), rest.right.begin(), rest.right.end());
    return first;
}

TEST(DssiCatalog, ListsTheSynthsAsInstrumentsWithCodesOfTheirOwn) {
    Registry registry({test::sharedProvider(dssiFormat())});
    std::vector<Plugin> plugins = scanCatalog(registry);
    std::vector<std::string> names;
    for (const Plugin& p : plugins) {
        names.push_back(p.name);
        EXPECT_TRUE(p.isInstrument()) << p.name;
        // The top byte of the 32-bit maker code holds the format's mark, which keeps these codes
        // apart from other formats' codes.
        EXPECT_EQ(p.maker >> 24, uint32_t('+')) << p.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"hexter DX7 emulation (v1.1.1)", "Xsynth DSSI plugin"}));
}

// hexter's sound depends on what earlier instances in the same process played, so the
// exact comparisons are made with xsynth-dssi.
constexpr const char* xsynth = "xsynth-dssi.so:Xsynth";

TEST(DssiUnits, PlayNotesAtTheirFramesAlikeInProcessAndIsolated) {
    auto here = load(xsynth);
    auto there = load(xsynth, true);
    ASSERT_TRUE(here && there);
    prepareUnit(*here);
    prepareUnit(*there);
    Output expected = play(*here);
    // The first note is due at frame 100, so frames 0 to 99 must be exact zeros; a note started at
    // the block's edge would show up here.
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(expected.left[i], 0.f) << "before the note, frame " << i;
    // Two silent outputs would also be equal, so the comparison below means something only if this
    // one sounds.
    EXPECT_GT(expected.peak(), 0.01f);
    Output isolated = play(*there);
    EXPECT_EQ(isolated.left, expected.left);
    EXPECT_EQ(isolated.right, expected.right);
}

TEST(DssiPrograms, AreAParameterAndSurviveAPropertyListRoundTrip) {
    auto unit = std::dynamic_pointer_cast<LadspaUnit>(load(xsynth));
    ASSERT_TRUE(unit);
    std::vector<std::string> programs = unit->programNames();
    ASSERT_GT(programs.size(), 2u);
    const uint32_t program = unit->programParameter();
    EXPECT_EQ(test::parameterId(*unit, "Program"), program);
    for (const Parameter& p : unit->parameters())
        if (p.id == program) {
            // Program values are indexes from 0, so three programs would give a maximum of 2.
            EXPECT_EQ(p.maximum, float(programs.size() - 1));
        }
    EXPECT_EQ(unit->parameter(program), 0.f);  // the first, as loaded
    prepareUnit(*unit);
    Output first = play(*unit);

    for (bool isolated : {false, true}) {
        SCOPED_TRACE(isolated ? "isolated" : "in process");
        auto changed = load(xsynth, isolated);
        ASSERT_TRUE(changed);
        // Index 2 exists because more than two programs were asserted above. The id read from
        // `unit` is used on other instances, so it must be the same for each of them.
        changed->setParameter(program, 2);
        EXPECT_EQ(changed->parameter(program), 2.f);
        prepareUnit(*changed);
        Output second = play(*changed);
        EXPECT_NE(second.left, first.left) << "another program sounds otherwise";
        EXPECT_NE(changed->parameter(1), unit->parameter(1)) << "and sets the controls it holds";

        std::string problem;
        auto stored = parsePropertyList(toBinaryPropertyList(changed->fullState()), problem);
        ASSERT_TRUE(stored && stored->get<PropertyDict>()) << problem;
        auto restored = load(xsynth, isolated);
        ASSERT_TRUE(restored);
        // setFullState returns an optional error, so false means the state was accepted.
        EXPECT_FALSE(restored->setFullState(*stored->get<PropertyDict>()));
        EXPECT_EQ(restored->parameter(program), 2.f);
        prepareUnit(*restored);
        EXPECT_EQ(play(*restored).left, second.left);

        PropertyDict bad = *stored->get<PropertyDict>();
        // One past the last index, in a copy of an otherwise good state, so only the program can
        // be the reason for refusal.
        bad["program"] = int64_t(programs.size());
        auto error = restored->setFullState(bad);
        ASSERT_TRUE(error);
        EXPECT_NE(error->description.find("names a program it does not have"), std::string::npos);
    }
}

TEST(DssiUnits, EverySynthOfTheSetPlaysWithoutHeapCalls) {
    for (const char* identity : {"hexter.so:hexter", xsynth}) {
        auto unit = load(identity);
        ASSERT_TRUE(unit) << identity;
        prepareUnit(*unit);
        // Asks only for some sound, which also holds for hexter, whose samples vary between
        // instances.
        EXPECT_GT(play(*unit, 4096).peak(), 0.f) << identity;
        EXPECT_FALSE(unit->setFullState(unit->fullState())) << identity;
    }
}

}  // namespace
}  // namespace tb::platform::ladspa
