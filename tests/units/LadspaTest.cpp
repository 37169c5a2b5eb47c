// LADSPA effects from Debian (the SDK's examples and swh-plugins, LADSPA_PATH pinned
// to them), in process and isolated, and the failures of plug-ins of our own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "catalog/Catalog.h"
#include "platform/files/Property.h"
#include "platform/units/formats/FileProvider.h"
#include "platform/units/formats/HelperScan.h"
#include "platform/units/isolated/Helper.h"
#include "platform/units/ladspa/LadspaFormat.h"
#include "platform/units/ladspa/LadspaUnit.h"
#include "units/FileUnits.h"
#include "units/UnitRender.h"
#include "units/UnitSetup.h"

namespace tb::platform::ladspa {
namespace {

namespace fs = std::filesystem;
using test::configureBuses;
using test::Output;
using test::parameterId;
using test::render;
using test::Signal;

using test::Loaded;

// Takes LADSPA effects from catalog to sound: listing, parameters made from port hints, audio
// through stereo buses, saved state, and failures while loading or scanning. load() returns a unit
// or its error, testSignal() makes a repeatable input, and process() sets a unit up and renders
// it, so that outputs can be checked against arithmetic or against each other. The failure tests
// build temporary folders from fixtures and installed files, then remove them.
Loaded load(const std::string& identity, bool isolated = false) {
    return test::loadFileUnit(format(), identity, Hosting{isolated, nullptr});
}

// Left is a slow sine of amplitude 0.5, right a square wave of ±0.25 that repeats every 100
// frames. As the channels differ, swapping or mixing them changes the result.
Signal testSignal(size_t frames) {
    Signal signal;
    for (size_t i = 0; i < frames; ++i) {
        signal.channel[0].push_back(float(std::sin(i * 0.01)) * 0.5f);
        signal.channel[1].push_back((i % 100) < 50 ? 0.25f : -0.25f);
    }
    return signal;
}

// The effect's output for the test signal, the parameters set by name first.
Output process(Unit& unit, Signal& signal, const std::vector<std::pair<std::string, float>>& settings, size_t frames) {
    // Buses come before the settings because a parameter's range can depend on the sample rate, as
    // the filter cutoff further down does.
    configureBuses(unit);
    for (const auto& [name, value] : settings) unit.setParameter(parameterId(unit, name), value);
    // The unit gets a pointer to the signal, so the caller's signal must live until rendering
    // ends.
    EXPECT_EQ(unit.setInputCallback(&Signal::feed, &signal), status::ok);
    EXPECT_EQ(unit.initialize(), status::ok);
    return render(unit, 0, frames, 512);
}

TEST(LadspaCatalog, ListsTheCollectionAsEffectsWithCodesOfTheirOwn) {
    // The registry holds this one provider, so every listed plug-in must be a LADSPA effect
    // carrying its mark.
    Registry registry({test::sharedProvider(format())});
    std::vector<Plugin> plugins = scanCatalog(registry);
    ASSERT_GT(plugins.size(), 100u);  // swh-plugins alone has more
    std::set<std::pair<FourCC, FourCC>> codes;
    for (const Plugin& p : plugins) {
        EXPECT_EQ(p.type, kind::effect) << p.name;
        EXPECT_EQ(p.maker >> 24, uint32_t('-')) << p.name;
        // insert().second is false for a pair already seen, so two plug-ins sharing both codes
        // would fail here.
        EXPECT_TRUE(codes.insert({p.subtype, p.maker}).second) << p.name;
    }
    auto stereo = std::find_if(plugins.begin(), plugins.end(), [](auto& p) { return p.name == "Stereo Amplifier"; });
    ASSERT_NE(stereo, plugins.end());
    EXPECT_EQ(stereo->brand, "Richard Furse (LADSPA example plugins)");
    auto plate = std::find_if(plugins.begin(), plugins.end(), [](auto& p) { return p.name == "Plate reverb"; });
    ASSERT_NE(plate, plugins.end());
    EXPECT_EQ(plate->brand, "Steve Harris");
    // The codes alone must lead back to a plug-in that loads, as when a session names it. The
    // single parameter expected is the amplifier's Gain.
    Loaded loaded = test::instantiateByCodes(registry, stereo->type, stereo->subtype, stereo->maker);
    EXPECT_FALSE(loaded.error);
    EXPECT_TRUE(loaded.unit && loaded.unit->parameters().size() == 1);
}

TEST(LadspaUnits, ControlPortsBecomeParametersFromTheirHints) {
    struct Case {
        const char* identity;
        const char* name;
        float minimum, maximum, defaultValue;
    } cases[] = {
        {"1043:delay_5s", "Delay (Seconds)", 0, 5, 1},
        {"1043:delay_5s", "Dry/Wet Balance", 0, 1, 0.5f},
        {"1049:amp_stereo", "Gain", 0, 1, 1},                 // open above: up to its default
        {"1041:lpf", "Cutoff Frequency (Hz)", 0, 24000, 440},  // relative to the rate
    };
    for (const Case& c : cases) {
        Loaded loaded = load(c.identity);
        ASSERT_TRUE(loaded.unit);
        // Done before the ranges are read, since the cutoff's upper limit follows from the sample
        // rate.
        configureBuses(*loaded.unit);
        uint32_t id = parameterId(*loaded.unit, c.name);
        for (const Parameter& p : loaded.unit->parameters()) {
            if (p.id != id) continue;
            EXPECT_FLOAT_EQ(p.minimum, c.minimum) << c.name;
            EXPECT_FLOAT_EQ(p.maximum, c.maximum) << c.name;
            EXPECT_FLOAT_EQ(p.defaultValue, c.defaultValue) << c.name;
            // A freshly loaded unit must already stand at its default, not merely report one.
            EXPECT_FLOAT_EQ(loaded.unit->parameter(id), c.defaultValue) << c.name;
        }
        // Values beyond the range are held at its edge: a delay of 50 must read back as 5.
        loaded.unit->setParameter(id, c.maximum * 10);
        EXPECT_FLOAT_EQ(loaded.unit->parameter(id), c.maximum) << c.name;
    }
}

TEST(LadspaUnits, StereoAndMonoPortsMeetTheStereoBusesWithoutHeapCalls) {
    Signal signal = testSignal(6000);
    // In process, each in a helper of its own, and both in the helper of one strip.
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        // Mode 0 is in process, mode 1 isolated without a shared helper, mode 2 isolated with one.
        // Both units get the same Hosting, so in mode 2 they hold the same helper.
        Hosting hosting{mode > 0, mode == 2 ? std::make_shared<isolated::SharedHelper>() : nullptr};
        Loaded stereo = test::loadFileUnit(format(), "1049:amp_stereo", hosting);
        Loaded mono = test::loadFileUnit(format(), "1048:amp_mono", hosting);
        ASSERT_TRUE(stereo.unit && mono.unit);
        EXPECT_EQ(stereo.unit->loadedInProcess(), mode == 0);
        // The renderers differ only in mode 1, where each unit has its own helper. In mode 2 they
        // are the same through the shared helper, and in process the two compare equal as well.
        EXPECT_EQ(stereo.unit->chainRenderer() == mono.unit->chainRenderer(), mode != 1);
        Output two = process(*stereo.unit, signal, {{"Gain", 0.5f}}, 6000);
        Output one = process(*mono.unit, signal, {{"Gain", 0.5f}}, 6000);
        for (size_t i = 0; i < 6000; ++i) {
            // Halving a float of this size is exact, so equality can be demanded instead of a
            // tolerance.
            ASSERT_EQ(two.left[i], signal.channel[0][i] * 0.5f) << i;
            ASSERT_EQ(two.right[i], signal.channel[1][i] * 0.5f) << i;
            // A mono plug-in is fed the average of both channels, and its one output goes to both
            // sides. At frame 0 the input is 0 and 0.25, the average 0.125, and a gain of 0.5
            // leaves 0.0625.
            ASSERT_EQ(one.left[i], 0.5f * (signal.channel[0][i] + signal.channel[1][i]) * 0.5f) << i;
            ASSERT_EQ(one.right[i], one.left[i]) << i;
        }
    }
}

TEST(LadspaUnits, RunIsolatedBitForBitAsInProcess) {
    Signal signal = testSignal(24000);
    std::vector<std::pair<std::string, float>> settings = {{"Reverb time", 6.f}, {"Dry/wet mix", 0.5f}};
    // Two separate instances, each rendered once, so no reverb tail from one run can leak into the
    // other.
    Loaded here = load("1423:plate");
    Loaded there = load("1423:plate", true);
    ASSERT_TRUE(here.unit && there.unit);
    Output expected = process(*here.unit, signal, settings, 24000);
    Output isolated = process(*there.unit, signal, settings, 24000);
    // Keeps the comparison below from passing on two silent outputs.
    EXPECT_GT(expected.peak(), 0.01f);
    EXPECT_EQ(isolated.left, expected.left);
    EXPECT_EQ(isolated.right, expected.right);
}

TEST(LadspaState, ControlValuesSurviveAPropertyListRoundTripAndBadStatesChangeNothing) {
    for (bool isolated : {false, true}) {
        SCOPED_TRACE(isolated ? "isolated" : "in process");
        Loaded changed = load("1043:delay_5s", isolated);
        ASSERT_TRUE(changed.unit);
        configureBuses(*changed.unit);
        changed.unit->setParameter(parameterId(*changed.unit, "Delay (Seconds)"), 0.25f);
        std::string problem;
        // Passing through the binary form shows that the state survives as bytes, not just as a
        // dictionary in memory.
        auto stored = parsePropertyList(toBinaryPropertyList(changed.unit->fullState()), problem);
        ASSERT_TRUE(stored && stored->get<PropertyDict>()) << problem;

        Loaded restored = load("1043:delay_5s", isolated);
        ASSERT_TRUE(restored.unit);
        EXPECT_FALSE(restored.unit->setFullState(*stored->get<PropertyDict>()));
        uint32_t delay = parameterId(*restored.unit, "Delay (Seconds)");
        EXPECT_FLOAT_EQ(restored.unit->parameter(delay), 0.25f);

        PropertyDict notNumbers;
        // Controls are keyed by the parameter id written as text. A string in place of the number
        // gives a state of the right shape with a value of the wrong type.
        notNumbers[std::to_string(delay)] = std::string("long");
        // One state lacks the controls altogether, the other has a bad value for the delay. Either
        // way the error must name the control, and the 0.25 restored before must stay.
        for (const PropertyDict& bad : {PropertyDict{}, PropertyDict{{"controls", notNumbers}}}) {
            auto error = restored.unit->setFullState(bad);
            ASSERT_TRUE(error);
            EXPECT_NE(error->description.find("Delay"), std::string::npos);
            EXPECT_FLOAT_EQ(restored.unit->parameter(delay), 0.25f);
        }
    }
}

TEST(LadspaFailures, SayWhichFileOrPlugInFailed) {
    const fs::path folder = fs::temp_directory_path() / ("tb-ladspa-bad-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "notes.so") << "not a plug-in";
    const std::string fixtures = TONEBENCH_LADSPA_FIXTURES;
    // An identifier is the file's path, a tab and the plug-in's identity, so a text without a tab
    // names nothing installed. The escapes are curly quotes in UTF-8; the literal before 990002 is
    // split because a hex escape would otherwise take in the digits that follow.
    test::expectFailures(make, {
        {(folder / "notes.so").string() + "\t1:x", "cannot be loaded"},
        {fixtures + "/no-entry.so\t1:x", "is no LADSPA plug-in: it has no entry point."},
        {fixtures + "/refusing.so\t990001:refusing", "\xE2\x80\x9CRefusing\xE2\x80\x9D refused to start."},
        {fixtures + "/refusing.so\t990002:other", "\xE2\x80\x9C" "990002:other\xE2\x80\x9D is not installed."},
        {"no tab", "is not installed."},
    });
    // Scanned, neither stops the others from being listed.
    fs::copy_file(fixtures + "/no-entry.so", folder / "no-entry.so");
    fs::copy_file(fixtures + "/refusing.so", folder / "refusing.so");
    fs::copy_file(fs::path(std::getenv("LADSPA_PATH")) / "amp.so", folder / "amp.so");
    // A provider of its own on this folder, since the shared one looks on the pinned path.
    formats::FileProvider bad(format(), {folder.string(), std::nullopt});
    std::vector<Component> listed = bad.components();
    // amp.so gives two and refusing.so one, while notes.so and no-entry.so add nothing. The
    // refusing plug-in is listed because its refusal comes only when it is started.
    EXPECT_EQ(listed.size(), 3u);
    test::expectRefusal(bad, "Tonebench Tests: Refusing");
    fs::remove_all(folder);
}

// Scanning loads every file: one whose loading crashes or never ends must cost its own
// plug-ins only, be named, and not be loaded again until it changes.
TEST(LadspaFailures, AFileThatCrashesOrHangsWhileScannedIsNamedAndLeftOut) {
    const fs::path folder = fs::temp_directory_path() / ("tb-ladspa-scan-" + std::to_string(getpid()));
    const fs::path cache = folder / "cache";
    fs::create_directories(folder / "plugins");
    const std::string fixtures = TONEBENCH_LADSPA_FIXTURES;
    for (const char* file : {"crashing.so", "hanging.so"}) fs::copy_file(fixtures + "/" + file, folder / "plugins" / file);
    fs::copy_file(fs::path(std::getenv("LADSPA_PATH")) / "amp.so", folder / "plugins" / "amp.so");
    // Files are described through a helper process, so a crash or an endless load happens there
    // and the scan can go on to the next file.
    const formats::FileCatalogOptions options{"ladspa", ".so", {(folder / "plugins").string()}, cache.string(),
                                              formats::describeInHelper("ladspa", describe, 500)};

    // The scan reports files it could not read on stderr. Capture covers the first scan only,
    // which is the one that meets the bad files.
    testing::internal::CaptureStderr();
    formats::FileCatalog first = formats::loadFileCatalog(options);
    const std::string said = testing::internal::GetCapturedStderr();
    std::set<std::string> names;
    for (const auto& p : first.plugins) names.insert(p.name);
    // Both names come from amp.so, which must be unaffected by its two bad neighbours.
    EXPECT_EQ(names, (std::set<std::string>{"Mono Amplifier", "Stereo Amplifier"}));
    // All three files count as described, the two failures included.
    EXPECT_EQ(first.report.describedFiles, 3u);
    // How the helper ended is the system's to say (a sanitizer turns the signal into a status).
    EXPECT_NE(said.find((folder / "plugins" / "crashing.so").string() + " could not be scanned: its helper "),
              std::string::npos) << said;
    EXPECT_NE(said.find((folder / "plugins" / "hanging.so").string() + " could not be scanned: it did not finish loading"),
              std::string::npos) << said;

    // Left out until it changes: the next scan loads nothing at all.
    formats::FileCatalog second = formats::loadFileCatalog(options);
    EXPECT_EQ(second.plugins, first.plugins);
    // Zero means the failures were remembered along with amp.so; trying them again would repeat
    // the crash and the wait on each scan.
    EXPECT_EQ(second.report.describedFiles, 0u);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace tb::platform::ladspa
