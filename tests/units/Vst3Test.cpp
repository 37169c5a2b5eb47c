// VST3 plug-ins: our own test instrument and effect (VST3_PATH pinned to them), in
// process and isolated, held to their LV2 form; and modules of our own for the
// failures and the program lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "catalog/Catalog.h"
#include "platform/files/Property.h"
#include "platform/units/formats/FileProvider.h"
#include "platform/units/isolated/Helper.h"
#include "platform/units/vst3/Module.h"
#include "platform/units/vst3/Vst3Format.h"
#include "platform/units/vst3/Vst3Presets.h"
#include "platform/units/vst3/Vst3Unit.h"
#include "units/FileUnits.h"
#include "units/Lv2Load.h"
#include "units/OwnPlugins.h"
#include "units/UnitRender.h"
#include "units/UnitSetup.h"

namespace tb::platform::vst3 {
namespace {

namespace fs = std::filesystem;
using test::Loaded;
using test::Output;
using test::parameterId;
using test::prepareUnit;
using test::render;

// A folder fixed at build time. It holds the misbehaving modules, apart from the well-behaved
// plug-ins that VST3_PATH points to.
const std::string fixtures = TONEBENCH_VST3_FIXTURES;
constexpr const char* instrumentName = "Tonebench Test Instrument";
constexpr const char* effectName = "Tonebench Test Effect";
constexpr const char* instrumentUri = "urn:tonebench:test-instrument";
constexpr const char* effectUri = "urn:tonebench:test-effect";

// The plug-in of the pinned path named `name`, loaded as the rack does.
Loaded load(const std::string& name, const Hosting& hosting = {}) {
    auto provider = test::sharedProvider(format());
    // Listed names read "maker: plug-in", so the match is on the tail after the colon.
    for (const Component& c : provider->components())
        if (c.name.ends_with(": " + name)) {
            Loaded loaded = test::instantiateNow(*provider, c, hosting);
            EXPECT_TRUE(loaded.unit) << (loaded.error ? loaded.error->description : "");
            if (loaded.unit) loaded.unit->setOffline(true);
            return loaded;
        }
    ADD_FAILURE() << name << " is not installed";
    return {};
}

// Mode 0 loads in this process, 1 in a helper and 2 in a helper given by the caller. Mode 2 makes
// a new SharedHelper on each call, so two units loaded with two calls do not share one with each
// other.
Hosting hostingFor(int mode) {
    return {mode > 0, mode == 2 ? std::make_shared<isolated::SharedHelper>() : nullptr};
}

const char* modeName(int mode) { return mode == 0 ? "in process" : mode == 1 ? "isolated" : "in a shared helper"; }

// The effect's output for the test input with Depth and Gain set, at 90 BPM.
// With `byController`, the parameters are moved as a bound controller moves them: queued
// for the next block, here the first.
Output processEffect(Unit& unit, test::Signal& input, size_t frames, bool byController = false) {
    // At 90 BPM a beat is 48000 * 60 / 90 = 32000 frames, so a take of 48000 frames covers one and
    // a half cycles of the tremolo.
    test::OwnClock clock{90};
    clock.bind(unit);
    test::configureBuses(unit);
    for (auto [name, value] : {std::pair{"Depth", 1.f}, {"Gain", 0.5f}}) {
        // Queued before initialize() with offset 0, the change has to wait for the first block and
        // apply from its first frame. Otherwise the opening frames would differ from those of a
        // unit set directly.
        if (byController) EXPECT_EQ(unit.parameterEvent(parameterId(unit, name), value, 0), status::ok);
        else test::setParam(unit, name, value);
    }
    // The unit keeps the address of `input`, which must outlive the renders and hold at least
    // `frames` frames, since feed refuses to read past the end. For 48000 frames the last block is
    // a short one: 93 blocks of 512 make 47616, which leaves 384.
    EXPECT_EQ(unit.setInputCallback(&test::Signal::feed, &input), status::ok);
    EXPECT_EQ(unit.initialize(), status::ok);
    return test::renderWith(unit, clock, 0, frames, 512);
}

// Both formats go through this one path, with the same clock, buses and notes, so a difference
// between two takes comes from the plug-in's form and not from the way it was driven.
Output playInstrument(Unit& unit) {
    test::OwnClock clock{135};
    clock.bind(unit);
    prepareUnit(unit);
    return test::playOwnInstrument(unit, clock);
}

TEST(Vst3Catalog, ListsTheTestPlugInsByTheirKindsWithCodesOfTheirOwn) {
    Registry registry({test::sharedProvider(format())});
    std::vector<Plugin> plugins = scanCatalog(registry);
    std::map<std::string, FourCC> kinds;
    for (const Plugin& p : plugins) {
        kinds[p.name] = p.type;
        // The top byte of the maker code carries the format's mark.
        EXPECT_EQ(p.maker >> 24, uint32_t(format().mark)) << p.name;
        EXPECT_EQ(p.brand, "Tonebench") << p.name;
    }
    // The maps must be equal, so a further plug-in on the pinned path would fail this as much as a
    // missing one.
    EXPECT_EQ(kinds, (std::map<std::string, FourCC>{{effectName, kind::effect}, {instrumentName, kind::instrument}}));
    // Loading goes by the codes alone, as a session does.
    auto effect = std::find_if(plugins.begin(), plugins.end(), [](auto& p) { return p.name == effectName; });
    std::promise<std::optional<Error>> done;
    // The unit is looked at inside the completion, and just the error is passed out through the
    // promise. An empty error means that it loaded.
    registry.instantiate({effect->type, effect->subtype, effect->maker, 0, 0}, {},
                         [&](std::shared_ptr<Unit> unit, std::optional<Error> error) {
                             EXPECT_TRUE(unit && unit->inputBusCount() == 1 && unit->parameters().size() == 3);
                             done.set_value(error);
                         });
    EXPECT_FALSE(done.get_future().get());
}

TEST(Vst3Catalog, FindsBundlesAndLoneModulesAndPassesOverWhatIsNone) {
    // The process id keeps test runs going on at the same time out of each other's folders, and
    // remove_all clears what an earlier process with the same id may have left.
    const fs::path folder = fs::temp_directory_path() / ("tb-vst3-scan-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "nested");
    // One level down, so that the scan has to go into subfolders to meet these bundles.
    fs::copy(fixtures, folder / "nested", fs::copy_options::recursive);
    // A lone module, a linked bundle, and a shared object inside a bundle that is not its binary.
    const std::string binary = bundleBinary(fixtures + "/misbehaving.vst3");
    fs::copy_file(binary, folder / "lone.so");
    // VST3_PATH is used as one folder here, not as a list of them.
    fs::create_directory_symlink(fs::path(std::getenv("VST3_PATH")) / "TestEffect.vst3", folder / "linked.vst3");
    fs::create_directories(folder / "other.vst3/Contents/Resources");
    fs::copy_file(binary, folder / "other.vst3/Contents/Resources/helper.so");
    // The suffix alone must not make it a module: the scan has to pass over this text and still
    // list the rest.
    std::ofstream(folder / "notes.so") << "not a plug-in";
    // The first setting is the search path and the second the cache file, which the second
    // provider below is given again.
    formats::FileProvider provider(format(), {folder.string(), (folder / "cache").string()});
    std::vector<std::string> found;
    for (const Component& c : provider.components()) {
        EXPECT_EQ(c.format, "VST3");
        // An identifier is the module's file, a tab and the class id. Taking the file's name from
        // it shows which of several copies of a class was kept.
        found.push_back(c.name + " in " + fs::path(formats::splitIdentifier(c.identifier)->first).filename().string());
    }
    std::sort(found.begin(), found.end());
    // One class id in two files: the first on the path holds it.
    EXPECT_EQ(found, (std::vector<std::string>{"Tonebench Tests: Countless Programs in lone.so",
                                               "Tonebench Tests: Crashing in lone.so",
                                               "Tonebench Tests: Miscounting Programs in lone.so",
                                               "Tonebench Tests: Nameless Programs in lone.so",
                                               "Tonebench Tests: Programs in lone.so",
                                               "Tonebench Tests: Refusing in lone.so",
                                               "Tonebench Tests: Unselectable Programs in lone.so",
                                               "Tonebench: Tonebench Test Effect in TestEffect.so"}));
    // A second scan reads the cache and loads nothing.
    formats::FileProvider again(format(), {folder.string(), (folder / "cache").string()});
    // The count must match as well as the zero below, since a scan that found nothing would also
    // describe no files.
    EXPECT_EQ(again.components().size(), found.size());
    EXPECT_EQ(again.report().describedFiles, 0u);
    fs::remove_all(folder);
}

// The same notes, input, parameters and host clock as the LV2 form gets: the same
// output, bit for bit, in every isolation, with no heap calls in the render.
TEST(Vst3Units, SoundBitForBitAsTheirLv2FormInEveryIsolation) {
    constexpr size_t frames = 48000;
    test::Signal input = test::ownEffectInput(frames);
    auto lv2Instrument = test::loadLv2(instrumentUri, true);
    auto lv2Effect = test::loadLv2(effectUri, true);
    ASSERT_TRUE(lv2Instrument && lv2Effect);
    const Output instrument = playInstrument(*lv2Instrument);
    const Output effect = processEffect(*lv2Effect, input, frames);
    // Two silent takes would compare equal and prove nothing, so the references must be audible
    // before anything is held to them.
    ASSERT_GT(instrument.peak(), 0.1f);
    ASSERT_GT(effect.peak(), 0.1f);
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(modeName(mode));
        Loaded tone = load(instrumentName, hostingFor(mode));
        Loaded tremolo = load(effectName, hostingFor(mode));
        ASSERT_TRUE(tone.unit && tremolo.unit);
        EXPECT_EQ(tone.unit->loadedInProcess(), mode == 0);
        // render() counts the heap calls made on this thread and allows none by default, so this
        // take also fails if the unit allocates while it plays.
        Output played = playInstrument(*tone.unit);
        EXPECT_EQ(played.left, instrument.left);
        EXPECT_EQ(played.right, instrument.right);
        Output processed = processEffect(*tremolo.unit, input, frames);
        EXPECT_EQ(processed.left, effect.left);
        EXPECT_EQ(processed.right, effect.right);
        // The same figure as test::ownEffectLatency, by which the effect delays its input.
        EXPECT_EQ(tremolo.unit->latency(), 64u) << "the latency it reports";
        // A fresh unit, because `tremolo` has already rendered: its delay still holds the end of
        // the first take, which would sound at the start of a second one.
        Loaded moved = load(effectName, hostingFor(mode));
        ASSERT_TRUE(moved.unit);
        EXPECT_EQ(processEffect(*moved.unit, input, frames, true).left, effect.left) << "moved by a controller";
    }
}

// The tuning travels in the component's stream, the parameters beside it.
TEST(Vst3State, StateAndParametersSurviveAPropertyListRoundTripAndBadStatesChangeNothing) {
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(modeName(mode));
        Loaded changed = load(instrumentName, hostingFor(mode));
        ASSERT_TRUE(changed.unit);
        const uint32_t level = parameterId(*changed.unit, "Level");
        changed.unit->setParameter(level, 0.25f);
        EXPECT_FLOAT_EQ(changed.unit->parameter(level), 0.25f);
        PropertyDict state = changed.unit->fullState();
        ASSERT_TRUE(state["component"].get<Bytes>());
        Bytes component = *state["component"].get<Bytes>();
        const std::string text(component.begin(), component.end());
        // The stream holds the key, a zero byte and then the value. The zero is added as a
        // character of its own because a string made from a literal would end at it.
        const size_t at = text.find(std::string("tuning") + '\0' + "440");
        ASSERT_NE(at, std::string::npos) << text;
        // The value starts 7 bytes after `at`: six letters of "tuning" and the zero. Three digits
        // replace three digits, so whatever follows in the stream stays where it was.
        component[at + 7] = '2', component[at + 8] = '2', component[at + 9] = '0';
        state["component"] = component;
        std::string problem;
        // Going through the binary form shows that the state is made of types a property list can
        // hold, and that the component's bytes, zeros included, come back whole.
        auto stored = parsePropertyList(toBinaryPropertyList(state), problem);
        ASSERT_TRUE(stored && stored->get<PropertyDict>()) << problem;

        Loaded restored = load(instrumentName, hostingFor(mode));
        ASSERT_TRUE(restored.unit);
        // setFullState returns an error or nothing, so false is success here.
        EXPECT_FALSE(restored.unit->setFullState(*stored->get<PropertyDict>()));
        EXPECT_FLOAT_EQ(restored.unit->parameter(level), 0.25f);

        // As the LV2 form sounds with the same level and tuning.
        PropertyDict lv2State = test::loadLv2(instrumentUri, true)->fullState();
        std::string lv2Text = *lv2State["lv2"].get<std::string>();
        // The LV2 state is text with the tuning in quotes, so the five characters replaced are the
        // three digits and both quotes.
        lv2Text.replace(lv2Text.find("\"440\""), 5, "\"220\"");
        lv2State["lv2"] = lv2Text;
        auto lv2 = test::loadLv2(instrumentUri, true);
        ASSERT_FALSE(lv2->setFullState(lv2State));
        // Set after the state, which was taken from a unit with its default level and could
        // otherwise put that level back.
        test::setParam(*lv2, "Level", 0.25f);
        Output expected = playInstrument(*lv2);
        Output out = playInstrument(*restored.unit);
        EXPECT_EQ(out.left, expected.left);

        // An empty state, a component that is text instead of bytes, and a good component beside
        // parameters that are a number instead of a dictionary. The third is half right, and must
        // still be refused with the level left at 0.25.
        for (const PropertyDict& bad : {PropertyDict{}, PropertyDict{{"component", std::string("text")}},
                                        PropertyDict{{"component", component}, {"parameters", 1.0}}}) {
            auto error = restored.unit->setFullState(bad);
            ASSERT_TRUE(error);
            // The escapes are the UTF-8 bytes of the curly quotes around the plug-in's name in the
            // message.
            EXPECT_NE(error->description.find("\xE2\x80\x9C" + std::string(instrumentName) + "\xE2\x80\x9D"),
                      std::string::npos)
                << error->description;
            EXPECT_FLOAT_EQ(restored.unit->parameter(level), 0.25f);
        }
    }
}

TEST(Vst3Failures, SayWhichModuleOrPlugInFailed) {
    const std::string bundle = fixtures + "/misbehaving.vst3";
    // Each identifier goes straight to make() without a scan, as one kept from earlier would.
    // Where the module itself is missing or will not start, the class id is never the reason, so
    // "00" does for it. The next two name a module that loads: one asks for a class it does not
    // have, the other for a class that refuses. The last has no tab to split at.
    struct Case {
        std::string identifier;
        std::string message;
    } cases[] = {
        {bundleBinary(fixtures + "/empty.vst3") + "\t00", "empty.vst3\xE2\x80\x9D has no binary for this machine"},
        {fixtures + "/gone.so\t00", "cannot be loaded"},
        {bundleBinary(fixtures + "/no-factory.vst3") + "\t00", "is no VST3 plug-in: it has no entry point."},
        {bundleBinary(fixtures + "/failing-entry.vst3") + "\t00", "failed to start."},
        {bundleBinary(bundle) + "\t00000000000000000000000000000001", "is not installed."},
        {bundleBinary(bundle) + "\t5442746573745265667573696E670001", "\xE2\x80\x9CRefusing\xE2\x80\x9D refused to start."},
        {"no tab", "is not installed."},
    };
    for (const Case& c : cases) {
        std::optional<Error> error;
        EXPECT_FALSE(make(c.identifier, error));
        ASSERT_TRUE(error) << c.identifier;
        EXPECT_NE(error->description.find(c.message), std::string::npos) << error->description;
    }
    formats::FileProvider provider(format(), {fixtures, std::nullopt});
    for (const Component& c : provider.components()) {
        if (c.name != "Tonebench Tests: Refusing") continue;
        // Isolated this time: the refusal happens in the helper, and its reason has to reach the
        // host in words.
        Loaded loaded = test::instantiateNow(provider, c, Hosting{true, nullptr});
        ASSERT_TRUE(loaded.error);
        EXPECT_NE(loaded.error->description.find("refused to start"), std::string::npos) << loaded.error->description;
    }
}

// The fixtures' effect `name`, started on a constant input (0.5 left, -0.5 right)
// that `signal` holds.
Loaded startFixture(const std::string& name, const Hosting& hosting, test::Signal& signal) {
    // The provider is local and gone on return, while the unit goes on being used by the caller.
    formats::FileProvider provider(format(), {fixtures, std::nullopt});
    for (const Component& c : provider.components()) {
        if (c.name != "Tonebench Tests: " + name) continue;
        Loaded loaded = test::instantiateNow(provider, c, hosting);
        // Leaves the loop for the failure below, so a fixture that is listed but does not start is
        // reported like one that is not listed.
        if (!loaded.unit) break;
        loaded.unit->setOffline(true);
        // 8192 frames are more than the tests here render: the furthest block ends at 1536 + 512 =
        // 2048. The callback keeps the address of `signal`, so callers declare it before the
        // Loaded, which is then destroyed first.
        signal.channel[0].assign(8192, 0.5f);
        signal.channel[1].assign(8192, -0.5f);
        test::configureBuses(*loaded.unit);
        EXPECT_EQ(loaded.unit->setInputCallback(&test::Signal::feed, &signal), status::ok);
        EXPECT_EQ(loaded.unit->initialize(), status::ok);
        return loaded;
    }
    ADD_FAILURE() << "the fixtures' " << name << " did not load";
    return {};
}

// The effect with an editor that crashes on a note.
Loaded startCrashing(const Hosting& hosting, test::Signal& signal) { return startFixture("Crashing", hosting, signal); }

TEST(Vst3Failures, ACrashInTheHelperFailsTheRenderAndLeavesTheHostRunning) {
    test::Signal signal;
    Loaded loaded = startCrashing(Hosting{true, nullptr}, signal);
    ASSERT_TRUE(loaded.unit);
    // Atomic and polled further down, because the notice may come from another thread and some
    // time after the render has failed.
    std::atomic<int> invalidations{0};
    loaded.unit->observeInvalidation([&] { ++invalidations; });
    // A good block first, with the input passed on unchanged, shows that the failure below comes
    // from the note and not from the setup.
    Output passed = render(*loaded.unit, 0, 512, 512);
    EXPECT_EQ(passed.left[10], 0.5f);
    EXPECT_EQ(passed.right[10], -0.5f);
    // Queued at frame 0 of the next block, where the processor meets it and crashes.
    loaded.unit->midiEvent(0x90, 60, 100, 0);
    BufferListStorage<2> list;
    // No data pointers, so the unit has to supply its own buffers. render() from UnitRender.h
    // cannot be used here, since it expects the block to succeed.
    for (auto& b : list.buffers) b = {1, 512 * 4, nullptr};
    TimeStamp time{512, 0, 1};
    EXPECT_EQ(loaded.unit->render(nullptr, time, 0, 512, list.list), status::instanceInvalidated);
    EXPECT_TRUE(loaded.unit->causedFailure());
    // Waits up to 1000 times 10 ms, ten seconds in all, and stops at the first notice. The check
    // after it asks for exactly one.
    for (int i = 0; i < 1000 && !invalidations.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(invalidations.load(), 1);
    // The state was in the helper that died. It throws instead of returning an empty dictionary,
    // which could be stored as if it were the plug-in's state.
    EXPECT_THROW(loaded.unit->fullState(), StateUnavailable);
}

// Runs `check` on the fixtures' effect started in this process, then in a helper.
void withCrashingInProcessAndIsolated(const std::function<void(Unit&)>& check) {
    // Signal and unit are made anew for each mode, so nothing a check does in one carries over to
    // the other.
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(modeName(mode));
        test::Signal signal;
        Loaded loaded = startCrashing(hostingFor(mode), signal);
        ASSERT_TRUE(loaded.unit);
        check(*loaded.unit);
    }
}

// Queued changes (a bound controller's) reach the processor as points at their frames,
// several for one parameter in order.
TEST(Vst3Units, QueuedParameterChangesArriveAtTheirFramesInTheBlock) {
    withCrashingInProcessAndIsolated([](Unit& unit) {
        const uint32_t amount = parameterId(unit, "Amount");
        EXPECT_EQ(unit.parameterEvent(amount, 0.5f, 100), status::ok);
        EXPECT_EQ(unit.parameterEvent(amount, 0.25f, 300), status::ok);
        // The effect multiplies its input by Amount, which starts at 1. With 0.5 on the left,
        // frames 0 to 99 give 0.5, frames 100 to 299 give 0.5 * 0.5 = 0.25, and from 300 on 0.5 *
        // 0.25 = 0.125. The frames on either side of each change are checked, so a point that is
        // one frame off shows. These values are exact in a float, hence the plain comparison.
        Output out = render(unit, 0, 512, 512);
        const std::vector<std::pair<size_t, float>> expected{{99, 0.5f}, {100, 0.25f}, {299, 0.25f}, {300, 0.125f}};
        for (auto [frame, value] : expected) EXPECT_EQ(out.left[frame], value) << "frame " << frame;
        EXPECT_FLOAT_EQ(unit.parameter(amount), 0.25f) << "the editor shows the last value";
    });
}

// Restart requests the plug-in posts from its audio thread wait, raised, for the host's
// main thread to take them, in its helper as in this process; the latency it then
// reads is the new one.
TEST(Vst3Units, RestartRequestsFromTheAudioThreadAreRaisedForTheHost) {
    // Restart flags as the plug-in posts them, with the host requests they must turn into. The
    // third case sets two flags at once and must raise both requests; a change of titles asks
    // nothing of the host.
    const std::vector<std::pair<int32_t, uint32_t>> cases{
        {V3_RESTART_LATENCY_CHANGED, hostRequest::latency},
        {V3_RESTART_IO_CHANGED, hostRequest::reload},
        {V3_RESTART_RELOAD_COMPONENT | V3_RESTART_LATENCY_CHANGED, hostRequest::reload | hostRequest::latency},
        {V3_RESTART_IO_TITLES_CHANGED, 0}};
    withCrashingInProcessAndIsolated([&](Unit& unit) {
        const uint32_t restart = parameterId(unit, "Restart");
        EXPECT_EQ(unit.latency(), 0u);
        uint64_t start = 0;
        for (auto [flags, asked] : cases) {
            SCOPED_TRACE(flags);
            // The flags travel as a parameter value from 0 to 1, over 1023. The latency flag is 8,
            // so it goes as 8 / 1023, about 0.0078.
            EXPECT_EQ(unit.parameterEvent(restart, float(flags / 1023.0), 0), status::ok);
            render(unit, start, 256, 256);
            // Keeps the sample time running on from block to block, as it does while a host plays.
            start += 256;
            EXPECT_EQ(unit.takeHostRequests(), asked);
            // Taking the requests clears them. If it did not, those of one case would turn up in
            // the next.
            EXPECT_EQ(unit.takeHostRequests(), 0u) << "taken once";
        }
        // It was 0 before the first request, so a latency remembered from the start would fail
        // here.
        EXPECT_EQ(unit.latency(), 32u);
    });
}

// The plug-in's own editor, in this process or in its helper: the run loop turns the
// descriptor and the timer it registers, the size it asks for is taken, and the edit
// it makes reaches the processor and is told as a change.
TEST(Vst3Editor, TurnsTheRunLoopTakesTheSizeAskedForAndPassesEditsOn) {
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(modeName(mode));
        test::Signal signal;
        Loaded loaded = startCrashing(hostingFor(mode), signal);
        ASSERT_TRUE(loaded.unit);
        Unit& unit = *loaded.unit;
        const uint32_t amount = parameterId(unit, "Amount");
        EXPECT_EQ(render(unit, 0, 512, 512).left[10], 0.5f);

        std::shared_ptr<EditorView> view;
        // Nothing waits for the view, so the callback has to have run by the time requestEditor
        // returns.
        unit.requestEditor([&](std::shared_ptr<EditorView> v) { view = std::move(v); });
        auto editor = std::dynamic_pointer_cast<EmbeddableEditor>(view);
        ASSERT_TRUE(editor);
        std::pair<int, int> asked;
        int edits = 0;
        // Both callbacks write to locals of this pass, so the editor must be gone before those
        // locals are.
        editor->onResize = [&](int width, int height) { asked = {width, height}; };
        editor->onEdited = [&] { ++edits; };
        ASSERT_FALSE(editor->embed(1));  // it draws nothing: any window will do
        EXPECT_EQ(editor->width(), 200);
        // The plug-in's timer and descriptor are turned by idle(), so without these calls neither
        // the resize nor the edit would come. The loop ends once the size, the edit and the
        // parameter's value have all arrived, or after 400 turns of 5 ms, about two seconds.
        for (int i = 0; i < 400 && (asked.first == 0 || edits == 0 || unit.parameter(amount) != 0.25f); ++i) {
            ASSERT_TRUE(editor->idle());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(asked, (std::pair{320, 240}));
        EXPECT_EQ(edits, 1);  // told once, for the rack to count the change
        EXPECT_EQ(editor->height(), 240);
        EXPECT_FLOAT_EQ(unit.parameter(amount), 0.25f);
        // The processor has the edit as well as the controller: 0.5 * 0.25 = 0.125.
        EXPECT_EQ(render(unit, 512, 512, 512).left[10], 0.125f);
        // The edit is the state's too.
        PropertyDict state = unit.fullState();
        // Parameters are stored under their ids written as text, and Amount's is 7.
        EXPECT_EQ(*state["parameters"].get<PropertyDict>()->at("7").get<double>(), 0.25);
        // Both pointers hold the same editor, so both must be let go for it to close. It is done
        // by hand because `asked` and `edits` were declared later and would be destroyed first,
        // leaving the callbacks with dead references.
        editor.reset();
        view.reset();
    }
}

// A program list is the plug-in's own presets, by bank; choosing one moves its
// program change, which the processor takes in the next block and the controller
// shows at once. A state keeps what was changed after the program.
TEST(Vst3Programs, AreListedByBankAndChosenInPlaceFromTheNextBlock) {
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(modeName(mode));
        test::Signal signal;
        Loaded loaded = startFixture("Programs", hostingFor(mode), signal);
        ASSERT_TRUE(loaded.unit);
        Unit& unit = *loaded.unit;
        std::vector<std::pair<std::string, std::string>> listed;
        for (const UnitProgram& p : unit.programs()) listed.emplace_back(p.bank, p.name);
        EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                              {"Factory", "Full"}, {"Factory", "Half"}, {"Factory", "Quarter"}}));
        const uint32_t amount = parameterId(unit, "Amount");
        EXPECT_EQ(render(unit, 0, 512, 512).left[10], 0.5f);

        // Programs count from 0, so this is Quarter. The program change spreads the three over 0
        // to 1: Full at 0, Half at 0.5 and Quarter at 2 / 2 = 1, as read below.
        unit.selectProgram(2);
        EXPECT_FLOAT_EQ(unit.parameter(amount), 0.25f) << "the editor shows the program's values";
        EXPECT_FLOAT_EQ(unit.parameter(parameterId(unit, "Program")), 1.f);
        Output quarter = render(unit, 512, 512, 512);  // no heap call either
        // The first and the last frame of the block, one on each side, show that the program holds
        // for the whole block: 0.5 * 0.25 = 0.125, and -0.125 on the right.
        EXPECT_EQ(quarter.left[0], 0.125f);
        EXPECT_EQ(quarter.right[511], -0.125f);
        unit.selectProgram(1);
        // Half: 0.5 * 0.5 = 0.25. The refused choice below must leave this same figure.
        EXPECT_EQ(render(unit, 1024, 512, 512).left[0], 0.25f);
        unit.selectProgram(3);  // none such: nothing changes
        EXPECT_EQ(render(unit, 1536, 512, 512).left[0], 0.25f);

        // The state now holds the program Half and an Amount that is no longer Half's.
        unit.setParameter(amount, 0.75f);
        const PropertyDict state = unit.fullState();
        test::Signal again;
        Loaded restored = startFixture("Programs", hostingFor(mode), again);
        ASSERT_TRUE(restored.unit);
        EXPECT_FALSE(restored.unit->setFullState(state));
        EXPECT_FLOAT_EQ(restored.unit->parameter(amount), 0.75f);
        // 0.5 * 0.75 = 0.375. Were the program change applied after Amount, it would bring back
        // Half's 0.5 and the output would be 0.25.
        EXPECT_EQ(render(*restored.unit, 0, 512, 512).left[0], 0.375f) << "the program was set over the state";
    }
}

// A class whose unit information misreports offers no programs, says so on the
// terminal by its name, and goes on playing.
TEST(Vst3Programs, MisreportedListsGiveNoneAndNameThePlugIn) {
    // `fault` is the part of the message in brackets. The literals are split before "Factory"
    // because F is a hex digit, and the compiler would read it as part of the escape in front of
    // it.
    const struct {
        const char* name;
        const char* fault;
    } cases[] = {
        {"Miscounting Programs", "the program list \xE2\x80\x9C" "Factory\xE2\x80\x9D counts 3 programs, its program change 2"},
        {"Countless Programs", "the program list \xE2\x80\x9C" "Factory\xE2\x80\x9D counts 1073741824 programs"},
        {"Nameless Programs", "program 2 of \xE2\x80\x9C" "Factory\xE2\x80\x9D has no name"},
        {"Unselectable Programs", "no parameter changes the programs of \xE2\x80\x9C" "Factory\xE2\x80\x9D"},
    };
    for (int mode = 0; mode < 2; ++mode)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + modeName(mode));
            // A helper started now writes to the same terminal.
            testing::internal::CaptureStderr();
            // The capture redirects the error descriptor itself, which a child process inherits,
            // so it has to begin before startFixture launches a helper.
            test::Signal signal;
            Loaded loaded = startFixture(c.name, hostingFor(mode), signal);
            ASSERT_TRUE(loaded.unit);
            EXPECT_TRUE(loaded.unit->programs().empty());
            // Choosing from an empty list must do no harm: the next block still passes the input
            // on at full level.
            loaded.unit->selectProgram(0);
            EXPECT_EQ(render(*loaded.unit, 0, 512, 512).left[10], 0.5f);
            // The unit is let go before the capture is read, so what it writes up to its end is in
            // the text too.
            loaded.unit.reset();
            const std::string terminal = testing::internal::GetCapturedStderr();
            EXPECT_NE(terminal.find("Tonebench: the VST3 plug-in \xE2\x80\x9C" + std::string(c.name) +
                                    "\xE2\x80\x9D misreports its programs (" + c.fault + "): it offers none."),
                      std::string::npos)
                << terminal;
        }
}

// Presets are .vstpreset files where other hosts look: the player's saved and deleted
// under their vendor's and plug-in's folder, the shipped ones listed first and read
// only, files of other plug-ins and broken files left out or refused.
TEST(Vst3Presets, ThePlayersAndTheShippedPresetsAreVstPresetFiles) {
    // A temporary root for both folders keeps the test away from presets that are really
    // installed.
    const fs::path root = fs::temp_directory_path() / ("tb-vst3-presets-" + std::to_string(getpid()));
    fs::remove_all(root);
    Vst3Presets files((root / "player").string(), {(root / "shipped").string()});
    auto provider = test::sharedProvider(format());
    // components() returns its list by value, so the component is copied out to outlive the loop.
    std::optional<Component> instrument;
    for (const Component& c : provider->components())
        if (c.name.ends_with(std::string(": ") + instrumentName)) instrument = c;
    ASSERT_TRUE(instrument);
    EXPECT_EQ(provider->presetFormat(), format().presets) << "the provider hands out the .vstpreset files";

    Loaded tuned = load(instrumentName);
    ASSERT_TRUE(tuned.unit);
    PropertyDict state = tuned.unit->fullState();
    Bytes component = *state["component"].get<Bytes>();
    const std::string text(component.begin(), component.end());
    const size_t at = text.find(std::string("tuning") + '\0' + "440");
    ASSERT_NE(at, std::string::npos);
    // The retuned state differs from that of a fresh instrument, so finding it again further down
    // can only be the preset's doing.
    component[at + 7] = '2', component[at + 8] = '2', component[at + 9] = '0';
    state["component"] = component;
    // The slash in the name has to be escaped in the file's name, yet come back as a slash when
    // the presets are listed.
    ASSERT_FALSE(files.save(*instrument, "Low / Tune", state));

    const std::string classId = formats::splitIdentifier(instrument->identifier)->second;
    const fs::path folder = root / "shipped" / escapedFileName("Tonebench") / escapedFileName(instrumentName);
    fs::create_directories(folder);
    // Made from the untouched unit, so the shipped preset holds the tuning 440 and the player's
    // 220.
    const Bytes shipped = presetFile(classId, tuned.unit->fullState());
    std::ofstream(folder / "Factory.vstpreset", std::ios::binary).write(reinterpret_cast<const char*>(shipped.data()),
                                                                          std::streamsize(shipped.size()));
    // A sound preset in the right folder, but for another class id of 32 hex digits: it must not
    // be listed.
    Bytes other = presetFile(std::string(32, 'A'), state);
    std::ofstream(folder / "Other.vstpreset", std::ios::binary).write(reinterpret_cast<const char*>(other.data()),
                                                                       std::streamsize(other.size()));
    // Cut off after 60 bytes. The 48-byte header with the class id is whole, so the preset is
    // listed, but the data behind it is not there to be read.
    std::ofstream(folder / "Broken.vstpreset", std::ios::binary).write(reinterpret_cast<const char*>(shipped.data()), 60);

    std::vector<Preset> list = files.presets(*instrument);
    std::vector<std::pair<std::string, bool>> names;
    for (const Preset& p : list) names.push_back({p.name, p.player});
    // Shipped presets come first, and the flag tells the player's own apart. Other.vstpreset is
    // missing because its class id does not match.
    EXPECT_EQ(names, (std::vector<std::pair<std::string, bool>>{{"Broken", false}, {"Factory", false}, {"Low / Tune", true}}));
    const Preset saved = list.back();
    EXPECT_TRUE(saved.location.starts_with((root / "player").string())) << saved.location;
    // Three steps up, from the file over the plug-in's folder and the vendor's, must end at the
    // player's root. An unescaped slash in the name would have added a fourth.
    EXPECT_EQ(fs::path(saved.location).parent_path().parent_path().parent_path(), root / "player")
        << "not under <vendor>/<plug-in>: " << saved.location;

    PropertyDict read;
    ASSERT_FALSE(files.read(*instrument, saved, read));
    EXPECT_EQ(read.at("component"), state.at("component"));
    Loaded fresh = load(instrumentName);
    ASSERT_TRUE(fresh.unit);
    EXPECT_FALSE(fresh.unit->setFullState(read));
    // Compared after loading into a new unit, which shows that the preset changes the plug-in and
    // not just that the file reads back.
    EXPECT_EQ(fresh.unit->fullState().at("component"), state.at("component"));

    // The list's first entry is Broken. Being listed does not mean being readable, so the error
    // has to come from here and name the preset.
    auto broken = files.read(*instrument, list.front(), read);
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->description, "The preset \xE2\x80\x9C" "Broken\xE2\x80\x9D cannot be read.");
    // remove() returns an error or nothing. The shipped Factory must give one, while the player's
    // own preset below goes without.
    EXPECT_TRUE(files.remove(*instrument, list[1])) << "a shipped preset was deleted";
    EXPECT_FALSE(files.remove(*instrument, saved));
    EXPECT_FALSE(fs::exists(saved.location));
    fs::remove_all(root);
}

}  // namespace
}  // namespace tb::platform::vst3
