// CLAP plug-ins: our own test instrument and effect (CLAP_PATH pinned to them), held
// to their LV2 forms sample for sample, in process and isolated; and fixtures of our
// own for notes as CLAP events, the threads, parameters and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "catalog/Catalog.h"
#include "platform/files/Property.h"
#include "platform/units/clap/ClapFormat.h"
#include "platform/units/clap/ClapUnit.h"
#include "platform/units/isolated/IsolatedUnit.h"
#include "units/FileUnits.h"
#include "units/Lv2Load.h"
#include "units/OwnPlugins.h"
#include "units/UnitSetup.h"

namespace tb::platform::clap {
namespace {

namespace fs = std::filesystem;
using test::Loaded;
using test::OwnClock;
using test::Output;

const std::string fixtures = TONEBENCH_CLAP_FIXTURES;
constexpr const char* instrumentId = "org.tonebench.test-instrument";
constexpr const char* effectId = "org.tonebench.test-effect";
constexpr const char* notesId = "org.tonebench.fixture.notes";

// Our own plug-ins and the fixtures, and nothing else.
formats::FileProvider& provider() {
    // Built at the first call and then shared by the tests. The two folders are joined by a colon
    // into one search path, and CLAP_PATH must be set, as a string cannot be made from a null
    // pointer.
    static formats::FileProvider p(format(), {std::string(std::getenv("CLAP_PATH")) + ":" + fixtures, std::nullopt});
    return p;
}

// Picks the component whose identifier ends in this plug-in id and makes a unit of it, in this
// process or in a helper. When the id is not listed or the plug-in does not start, the test is
// marked failed and the result has no unit, so callers check the unit before they use it.
Loaded load(const std::string& id, bool isolated = false) {
    for (const Component& c : provider().components()) {
        if (formats::splitIdentifier(c.identifier)->second != id) continue;
        Loaded loaded = test::instantiateNow(provider(), c, Hosting{isolated, nullptr});
        EXPECT_TRUE(loaded.unit) << (loaded.error ? loaded.error->description : "");
        if (loaded.unit) loaded.unit->setOffline(true);
        return loaded;
    }
    ADD_FAILURE() << id << " is not listed";
    return {};
}

// Replaces the first `from` in a text or data entry of a state.
void replaceIn(PropertyDict& state, const std::string& key, const std::string& from, const std::string& to) {
    if (const auto* text = state[key].get<std::string>()) {
        std::string changed = *text;
        const size_t at = changed.find(from);
        // A failed ASSERT leaves only this helper: the state stays as it was and the caller runs
        // on, with the test already marked failed.
        ASSERT_NE(at, std::string::npos);
        state[key] = changed.replace(at, from.size(), to);
    } else if (const auto* bytes = state[key].get<Bytes>()) {
        Bytes changed = *bytes;
        auto at = std::search(changed.begin(), changed.end(), from.begin(), from.end());
        ASSERT_NE(at, changed.end());
        // Data is overwritten in place, so the new text must be as long as the old one, as "220"
        // is for "440". A longer one would run over the bytes behind it; the text branch above has
        // no such limit.
        std::copy(to.begin(), to.end(), at);
        state[key] = changed;
    } else {
        FAIL() << "no " << key << " in the state";
    }
}

TEST(ClapCatalog, ListsEveryPluginOfEachFileWithItsKindAndCodesOfItsOwn) {
    // The provider is a static object, so the shared pointer gets a deleter that does nothing; the
    // default one would delete an object that was never made with new.
    Registry registry({std::shared_ptr<ComponentProvider>(&provider(), [](auto*) {})});
    std::vector<Plugin> plugins = scanCatalog(registry);
    std::map<std::string, FourCC> kinds;
    std::set<std::pair<FourCC, FourCC>> codes;
    for (const Plugin& p : plugins) {
        kinds[p.name] = p.type;
        // The top byte of the maker code is its first character. The insert below reports false
        // for a pair seen before, so no two plug-ins may share both subtype and maker.
        EXPECT_EQ(p.maker >> 24, uint32_t('=')) << p.name;
        EXPECT_TRUE(codes.insert({p.subtype, p.maker}).second) << p.name;
    }
    // Names stand here without their maker: the component "Tonebench Tests: Refusing" is listed as
    // "Refusing". That plug-in and "Crashing" are in the catalog too, as their failures come only
    // when they are used.
    EXPECT_EQ(kinds, (std::map<std::string, FourCC>{{"Tonebench Test Instrument", kind::instrument},
                                                     {"Tonebench Test Effect", kind::effect},
                                                     {"Note Impulses", kind::instrument},
                                                     {"Refusing", kind::instrument},
                                                     {"Crashing", kind::effect},
                                                     {"Editor", kind::instrument}}));
    auto effect = std::find_if(plugins.begin(), plugins.end(), [](auto& p) { return p.name == "Tonebench Test Effect"; });
    ASSERT_NE(effect, plugins.end());
    EXPECT_EQ(effect->brand, "Tonebench");
    // Goes back from the listed codes to a running unit, so the codes must lead to the plug-in
    // they were made for.
    Loaded loaded = test::instantiateByCodes(registry, effect->type, effect->subtype, effect->maker);
    EXPECT_FALSE(loaded.error);
    EXPECT_TRUE(loaded.unit && loaded.unit->parameters().size() == 3);
}

// The same notes, parameters, tuning and clock as the LV2 form's give the same samples.
TEST(ClapOwnPlugins, TheInstrumentSoundsBitForBitAsItsLv2Form) {
    auto reference = test::loadLv2("urn:tonebench:test-instrument", true);
    ASSERT_TRUE(reference);
    PropertyDict lv2State = reference->fullState();
    // The quotes belong to the search, so that a 440 inside some longer number is not taken for
    // the tuning. The CLAP form below gets the same change from 440 to 220, without which the two
    // would sound at different pitches.
    replaceIn(lv2State, "lv2", "\"440\"", "\"220\"");
    // setFullState answers with an error or with nothing, so false means that the state was
    // accepted.
    ASSERT_FALSE(reference->setFullState(lv2State));
    auto set = [](Unit& unit) {
        test::setParam(unit, "Decay", 0.2f);
        test::setParam(unit, "Pulse", 1.f);
        test::setParam(unit, "Beat Click", 0.5f);
    };
    OwnClock clock;
    clock.bind(*reference);
    set(*reference);
    test::prepareUnit(*reference);
    Output expected = test::playOwnInstrument(*reference, clock, 48000);
    // Two silent outputs would also be equal, so the reference has to be heard before anything is
    // compared with it.
    EXPECT_GT(expected.peak(), 0.1f);
    for (bool isolated : {false, true}) {
        SCOPED_TRACE(isolated ? "isolated" : "in process");
        Loaded loaded = load(instrumentId, isolated);
        ASSERT_TRUE(loaded.unit);
        Unit& unit = *loaded.unit;
        PropertyDict state = unit.fullState();
        replaceIn(state, "clap", "440", "220");
        // The state goes in before the parameters are set, because it carries parameter values of
        // its own and would put Decay back to what it was when the state was read.
        ASSERT_FALSE(unit.setFullState(state));
        clock.bind(unit);
        set(unit);
        test::prepareUnit(unit);
        Output out = test::playOwnInstrument(unit, clock, 48000);
        EXPECT_EQ(test::difference(out, expected), "");
    }
}

TEST(ClapOwnPlugins, TheEffectFollowsTheTempoBitForBitAsItsLv2Form) {
    constexpr size_t frames = 48000;
    test::Signal input = test::ownEffectInput(frames);
    auto run = [&](Unit& unit) {
        // Every run gets a new clock with the same start value, so that no form begins where the
        // one before it stopped.
        OwnClock clock{90};
        clock.bind(unit);
        test::configureBuses(unit);
        test::setParam(unit, "Depth", 1.f);
        test::setParam(unit, "Gain", 0.5f);
        test::setParam(unit, "Rate", 2.f);
        // The unit pulls its input through this callback while it renders. It gets only a pointer
        // to the signal, which therefore is declared before the units and outlives them.
        EXPECT_EQ(unit.setInputCallback(&test::Signal::feed, &input), status::ok);
        EXPECT_EQ(unit.initialize(), status::ok);
        return test::renderWith(unit, clock, 0, frames, 512);
    };
    auto reference = test::loadLv2("urn:tonebench:test-effect", true);
    ASSERT_TRUE(reference);
    Output expected = run(*reference);
    for (bool isolated : {false, true}) {
        SCOPED_TRACE(isolated ? "isolated" : "in process");
        Loaded loaded = load(effectId, isolated);
        ASSERT_TRUE(loaded.unit);
        Output out = run(*loaded.unit);
        EXPECT_EQ(test::difference(out, expected), "");
        // The cast to a reference throws for any other class, so the latency is asked for only in
        // process, where the unit is a ClapUnit.
        if (!isolated) {
            EXPECT_EQ(dynamic_cast<ClapUnit&>(*loaded.unit).latency(), test::ownEffectLatency);
        }
    }
}

// The fixture prefers CLAP's note events, has one output channel and counts the
// calls made on a thread CLAP does not name for them.
TEST(ClapUnits, NotesArriveAsClapEventsAtTheirFramesOnTheThreadsCLAPNames) {
    for (bool isolated : {false, true}) {
        SCOPED_TRACE(isolated ? "isolated" : "in process");
        Loaded loaded = load(notesId, isolated);
        ASSERT_TRUE(loaded.unit);
        Unit& unit = *loaded.unit;
        EXPECT_EQ(unit.parameters().size(), 1u) << "the read-only ones are not for the editor";
        const uint32_t level = test::parameterId(unit, "Level");
        unit.setParameter(level, 0.5f);  // before activation: through flush
        test::prepareUnit(unit);
        unit.midiEvent(0x90, 60, 127, 5);
        unit.midiEvent(0x90, 62, 64, 100);
        unit.midiEvent(0x80, 60, 0, 300);
        Output first = test::render(unit, 0, 512, 512);
        std::vector<float> expected(512, 0.f);
        // Each note leaves one impulse of velocity / 127 × Level. With Level at 0.5, velocity 127
        // gives 0.5 at frame 5, and velocity 64 gives 64 / 127 × 0.5, about 0.252, at frame 100.
        // The note-off at frame 300 gives minus the Level, -0.5.
        expected[5] = 0.5f;
        // Worked out in double and narrowed once at the end; the vectors are compared exactly, so
        // rounding along the way could make them differ.
        expected[100] = float(64 / 127.0 * 0.5);
        expected[300] = -0.5f;
        EXPECT_EQ(first.left, expected);
        EXPECT_EQ(first.right, expected) << "the mono output feeds both channels";
        unit.setParameter(level, 1.f);  // while processing: an event in the next block
        unit.midiEvent(0x90, 64, 127, 0);
        // The block starts at 512, where the last one ended. The note is at its first frame and
        // already sounds at 1, so the new Level must take effect before the note does.
        EXPECT_EQ(test::render(unit, 512, 256, 256).left[0], 1.f);
        unit.uninitialize();
        if (isolated) continue;
        // The callback asked for in activate came on the main thread, which told the
        // host to read the values again.
        for (int i = 0; i < 200 && unit.parameter(9) != 1.f; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The wait above gives up after 200 sleeps of 5 ms, about a second, so a callback that
        // does not come ends in a failure here and not in a hang.
        EXPECT_EQ(unit.parameter(9), 1.f);
        EXPECT_EQ(unit.parameter(11), 0.f) << "calls on threads CLAP does not name for them";
    }
}

// Runs `check` on the note fixture loaded in this process, then in a helper.
void withNotesInProcessAndIsolated(const std::function<void(Unit&)>& check) {
    // Each pass loads a unit of its own, so nothing a check does in process carries over to the
    // helper. If the first load fails, the ASSERT leaves the function and the isolated pass does
    // not run.
    for (bool isolated : {false, true}) {
        SCOPED_TRACE(isolated ? "isolated" : "in process");
        Loaded loaded = load(notesId, isolated);
        ASSERT_TRUE(loaded.unit);
        check(*loaded.unit);
    }
}

// Queued changes (a bound controller's) come as events at their frames, several in one
// block in order, and a change and a note at one frame in the order they came.
TEST(ClapUnits, QueuedParameterChangesArriveAtTheirFramesInTheBlock) {
    withNotesInProcessAndIsolated([](Unit& unit) {
        const uint32_t level = test::parameterId(unit, "Level");
        test::prepareUnit(unit);
        // Four equal notes probe the level over the block, with changes at 100 and 250: the note
        // at 10 sounds at the starting level of 1, those at 100 and 200 at 0.5, and the one at 300
        // at 0.25.
        for (uint32_t frame : {10u, 100u, 200u, 300u}) unit.midiEvent(0x90, 60, 127, frame);
        EXPECT_EQ(unit.parameterEvent(level, 0.5f, 100), status::ok);
        EXPECT_EQ(unit.parameterEvent(level, 0.25f, 250), status::ok);
        Output out = test::render(unit, 0, 512, 512);
        EXPECT_EQ(out.left[10], 1.f);
        EXPECT_EQ(out.left[100], 0.5f);
        EXPECT_EQ(out.left[200], 0.5f);
        EXPECT_EQ(out.left[300], 0.25f);
        EXPECT_FLOAT_EQ(unit.parameter(level), 0.25f) << "the editor shows the last value";
    });
}

// Asked for from the audio thread, showing and hiding the interface wait, raised, for
// the host's main thread.
TEST(ClapUnits, ShowAndHideRequestsAreRaisedForTheHost) {
    withNotesInProcessAndIsolated([](Unit& unit) {
        test::prepareUnit(unit);
        uint64_t start = 0;
        // Key 0 makes the fixture ask to be shown and key 1 to be hidden. The comparison is exact,
        // so a show request left over from the first round would fail the second.
        for (auto [key, asked] : {std::pair{0, hostRequest::showEditor}, {1, hostRequest::hideEditor}}) {
            unit.midiEvent(0x90, uint8_t(key), 100, 0);
            test::render(unit, start, 256, 256);
            // The next block begins where this one ended, at 256 after 0, so the unit sees time
            // run on without a gap.
            start += 256;
            EXPECT_EQ(unit.takeHostRequests(), asked) << key;
            EXPECT_EQ(unit.takeHostRequests(), 0u) << "taken once";
        }
    });
}

TEST(ClapState, SurvivesAPropertyListRoundTripInProcessAndIsolated) {
    for (bool isolated : {false, true}) {
        SCOPED_TRACE(isolated ? "isolated" : "in process");
        Loaded changed = load(instrumentId, isolated);
        ASSERT_TRUE(changed.unit);
        test::setParam(*changed.unit, "Decay", 1.5f);
        PropertyDict state = changed.unit->fullState();
        // The tuning is changed besides Decay, so the stored state must carry more than parameter
        // values. Decay is read back directly, while the tuning shows only in the sound compared
        // below.
        replaceIn(state, "clap", "440", "330");
        ASSERT_FALSE(changed.unit->setFullState(state));
        std::string problem;
        // Written out as a binary property list and parsed again, the state must survive as bytes;
        // handing the dictionary straight to the second unit would not test that.
        auto stored = parsePropertyList(toBinaryPropertyList(changed.unit->fullState()), problem);
        ASSERT_TRUE(stored && stored->get<PropertyDict>()) << problem;

        Loaded restored = load(instrumentId, isolated);
        ASSERT_TRUE(restored.unit);
        ASSERT_FALSE(restored.unit->setFullState(*stored->get<PropertyDict>()));
        EXPECT_FLOAT_EQ(restored.unit->parameter(test::parameterId(*restored.unit, "Decay")), 1.5f);
        OwnClock clock;
        Output outs[2];
        int i = 0;
        for (Unit* unit : {changed.unit.get(), restored.unit.get()}) {
            // Both units are bound to the same clock and play the same notes, the one that was
            // changed first and then the restored one. Equal samples mean that the restored unit
            // lacks nothing that is heard.
            clock.bind(*unit);
            test::prepareUnit(*unit);
            outs[i++] = test::playOwnInstrument(*unit, clock);
        }
        EXPECT_EQ(outs[0].left, outs[1].left);
        EXPECT_GT(outs[0].peak(), 0.1f);
        // Text where the state holds data must be refused, and the error must name the plug-in so
        // that a user knows whose state it was.
        auto error = restored.unit->setFullState({{"clap", std::string("not data")}});
        ASSERT_TRUE(error);
        EXPECT_NE(error->description.find("Tonebench Test Instrument"), std::string::npos);
    }
}

TEST(ClapFailures, SayWhichFileOrPlugInFailed) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder.
    const fs::path folder = fs::temp_directory_path() / ("tb-clap-bad-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "notes.clap") << "not a plug-in";
    // Each row pairs an identifier, a file path and a plug-in id with a tab between them, with the
    // words its error must contain. The last one has no tab and so cannot be split, yet it must
    // end in an error as well.
    test::expectFailures(make, {
        {(folder / "notes.clap").string() + "\tx", "cannot be loaded"},
        {fixtures + "/no-entry.clap\tx", "is no CLAP plug-in: it has no entry point."},
        {fixtures + "/fixtures.clap\torg.tonebench.fixture.refusing", "\xE2\x80\x9CRefusing\xE2\x80\x9D refused to start."},
        {fixtures + "/fixtures.clap\torg.tonebench.other", "\xE2\x80\x9Corg.tonebench.other\xE2\x80\x9D is not installed."},
        {"no tab", "is not installed."},
    });
    // Scanned, neither stops the others from being listed.
    fs::copy_file(fixtures + "/no-entry.clap", folder / "no-entry.clap");
    fs::copy_file(fixtures + "/fixtures.clap", folder / "fixtures.clap");
    formats::FileProvider bad(format(), {folder.string(), std::nullopt});
    std::vector<Component> listed = bad.components();
    // The folder now holds a text file, a library without an entry point and the fixtures. Only
    // the last adds components: Note Impulses, Refusing, Crashing and Editor.
    EXPECT_EQ(listed.size(), 4u);
    test::expectRefusal(bad, "Tonebench Tests: Refusing");
    fs::remove_all(folder);
}

// A plug-in that crashes as it processes takes only its helper down: the render fails,
// the invalidation is posted once, and a save names the plug-in rather than make up a
// state.
TEST(ClapFailures, ACrashInTheHelperFailsTheRenderAndNamesThePlugIn) {
    // Loaded isolated, as a crash in this process would end the test program itself.
    Loaded loaded = load("org.tonebench.fixture.crashing", true);
    ASSERT_TRUE(loaded.unit);
    Unit& unit = *loaded.unit;
    // Atomic because the callback may run on another thread while the test polls the count.
    std::atomic<int> invalidations{0};
    unit.observeInvalidation([&] { ++invalidations; });
    test::prepareUnit(unit);
    BufferListStorage<2> list;
    // One channel of 256 samples at 4 bytes each, 1024 bytes per buffer, with no memory of the
    // caller's behind it.
    for (auto& b : list.buffers) b = {1, 256 * 4, nullptr};
    TimeStamp time{0, 0, 1};
    RenderFlags flags = 0;
    EXPECT_EQ(unit.render(&flags, time, 0, 256, list.list), status::instanceInvalidated);
    // Looks every 10 ms for up to about 10 s, as the news of the crash may come after render has
    // returned.
    for (int i = 0; i < 1000 && invalidations == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(invalidations.load(), 1);
    try {
        // The call has to throw: returning at all, even with an empty dictionary, would let a save
        // replace the plug-in's real state, so the next line counts it as a failure.
        unit.fullState();
        ADD_FAILURE() << "a gone helper gave a state";
    } catch (const StateUnavailable& e) {
        EXPECT_EQ(e.error.code, status::instanceInvalidated);
        EXPECT_NE(e.error.description.find("Crashing"), std::string::npos) << e.error.description;
    }
}

}  // namespace
}  // namespace tb::platform::clap
