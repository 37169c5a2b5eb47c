// The LV2 backend with plug-ins from Debian's mda-lv2 and lv2-examples.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <limits>
#include <thread>
#include <unistd.h>

#include "catalog/Catalog.h"
#include "platform/units/lv2/Lv2Codes.h"
#include "platform/units/lv2/Lv2Provider.h"
#include "platform/units/lv2/Lv2Unit.h"
#include "support/AllocationCounter.h"
#include "units/Lv2Load.h"
#include "units/UnitRender.h"
#include "units/UnitSetup.h"

namespace tb::platform::lv2 {
namespace {

constexpr const char* jx10 = "http://drobilla.net/plugins/mda/JX10";
constexpr const char* mdaDelay = "http://drobilla.net/plugins/mda/Delay";
constexpr const char* egAmp = "http://lv2plug.in/plugins/eg-amp";
constexpr const char* egSampler = "http://lv2plug.in/plugins/eg-sampler";

Lv2Provider& provider() { return test::lv2Provider(); }

// With mustLoad set, a null result has already recorded its reason as a failure, so the callers'
// ASSERT_TRUE(unit) just ends the test.
std::shared_ptr<Unit> load(const std::string& uri) {
    return test::loadLv2(uri, true);
}

using test::configureBuses;
using test::parameterId;
using test::Output;
using test::render;
using test::Signal;

// Plug-ins that make heap calls in their run() by themselves, at most how many in the
// first 4096 frames, and why. The host cannot stop them; it must not add to them.
struct HeapCallsOfTheirOwn {
    const char* uriPrefix;
    // Passed to render as the number of heap calls it tolerates. A plug-in without an entry gets
    // 0.
    uint64_t calls;
    const char* cause;
};
// No count can exceed the largest uint64_t, so this switches the check off for an entry.
constexpr uint64_t dependsOnTheProcessor = std::numeric_limits<uint64_t>::max();
constexpr HeapCallsOfTheirOwn pluginsThatAllocate[] = {
    // FFTW picks its plan by the processor's vector units, and some of its plans take
    // scratch memory each time they run: none on one machine, eight per analysis on another.
    {"http://gareus.org/oss/lv2/tuna#", dependsOnTheProcessor,
     "x42-plugins' tuner mallocs its FFT window inside run() the first time its analysis "
     "buffer fills, and FFTW may allocate on every analysis"},
};

const HeapCallsOfTheirOwn* ownHeapCalls(const std::string& uri) {
    // rfind with position 0 matches at the start of the URI alone, so one entry covers all
    // plug-ins sharing the prefix. The table is static, so the returned pointer stays valid.
    for (const auto& known : pluginsThatAllocate)
        if (uri.rfind(known.uriPrefix, 0) == 0) return &known;
    return nullptr;
}


TEST(Lv2Catalog, ListsMdaInstrumentsAndEffectsWithStableCodes) {
    platform::Registry registry({std::make_shared<Lv2Provider>()});
    auto plugins = scanCatalog(registry);
    auto find = [&](const std::string& name) {
        auto it = std::find_if(plugins.begin(), plugins.end(),
                               [&](const Plugin& p) { return p.name == name; });
        return it == plugins.end() ? std::optional<Plugin>() : *it;
    };
    auto synth = find("MDA JX10");
    auto delay = find("MDA Delay");
    ASSERT_TRUE(synth && delay);
    EXPECT_EQ(synth->type, kind::instrument);
    EXPECT_EQ(delay->type, kind::effect);
    EXPECT_EQ(synth->brand, "David Robillard");
    // Derived from the URI and the maker alone: the same on every machine.
    EXPECT_EQ(synth->subtype, codeFor(jx10));
    // The natural code is expected here, which holds as long as no smaller URI in the catalog
    // collides with this one.
    EXPECT_EQ(delay->subtype, codeFor(mdaDelay));
    EXPECT_EQ(quotedCode(synth->subtype), "'LeLQ'");
    EXPECT_EQ(synth->maker, delay->maker);
    EXPECT_EQ(synth->maker, codeFor("David Robillard"));
    // A MIDI filter with audio input is a music effect.
    auto gate = find("Example MIDI Gate");
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->type, kind::musicEffect);
}

// A plug-in installed after the scan, while an in-process unit keeps the world of the
// live units: the registry finds it when asked for it, and it runs in that world.
TEST(Lv2Registry, APluginInstalledWhileUnitsRunIsFoundWhenAskedFor) {
    namespace fs = std::filesystem;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char made[] = "/tmp/tonebench-later-XXXXXX";
    ASSERT_TRUE(mkdtemp(made));
    const fs::path folder = made, later = folder / "lv2";
    // The second folder on the path does not exist yet. The cache folder is private to this test,
    // so the rescan count checked below depends on nothing left by other runs.
    auto growing = std::make_shared<Lv2Provider>(ProviderOptions{
        std::string(std::getenv("LV2_PATH")) + ":" + later.string(), (folder / "cache").string(), 0, {}});
    platform::Registry registry({growing});
    auto descriptionOf = [](Lv2Provider& p, const std::string& uri) {
        for (const Component& c : p.components())
            if (c.identifier == uri) return c.description;
        ADD_FAILURE() << uri << " is not listed";
        // ADD_FAILURE does not leave the function, so an empty description is returned to let the
        // test go on.
        return ComponentDescription{};
    };
    auto make = [&](const ComponentDescription& d) {
        std::promise<std::pair<std::shared_ptr<Unit>, std::optional<Error>>> done;
        registry.instantiate(d, {}, [&](std::shared_ptr<Unit> unit, std::optional<Error> error) {
            done.set_value({std::move(unit), std::move(error)});
        });
        return done.get_future().get();
    };
    // A separate provider reads the test bundle where it already lies, to learn the description
    // that the growing provider cannot list yet. The codes come from the URI and the maker, so the
    // same description fits the copy made later.
    Lv2Provider elsewhere(fs::path(TONEBENCH_MISBEHAVING_BUNDLE).parent_path().string());
    const ComponentDescription tone = descriptionOf(elsewhere, "urn:tonebench:test:tone");

    // This unit stays alive until the end of the test, so its world is in use when the new plug-in
    // arrives.
    auto [amp, ampError] = make(descriptionOf(*growing, egAmp));
    ASSERT_TRUE(amp) << ampError->description;
    // The request has to fail first. Otherwise the success below would not show that the later
    // copy was noticed.
    auto [none, missing] = make(tone);
    EXPECT_FALSE(none);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->description, "The operation couldn't be completed. (No such audio unit.)");

    fs::create_directories(later);
    fs::copy(TONEBENCH_MISBEHAVING_BUNDLE, later / "misbehaving.lv2", fs::copy_options::recursive);
    auto [unit, error] = make(tone);
    ASSERT_TRUE(unit) << error->description;
    EXPECT_EQ(World::alive(), 1) << "the new plug-in joined the live units' world";
    // One bundle was scanned, the new one. The others were taken from the cache.
    EXPECT_EQ(growing->report().rescannedBundles, 1u);
    // Both units go before the folder is removed, since the new one runs from a library inside it.
    unit.reset();
    amp.reset();
    fs::remove_all(folder);
}

TEST(Lv2Instrument, PlaysANoteFromAnotherThreadAndFallsSilent) {
    auto unit = load(jx10);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->inputBusCount(), 0u);
    configureBuses(*unit);
    ASSERT_EQ(unit->initialize(), status::ok);

    EXPECT_EQ(render(*unit, 0, 4800, 256).peak(), 0.f);
    // Note on for key 60 at velocity 100, 10 frames into the next block. Joining the thread before
    // rendering makes sure the event is queued by then.
    std::thread([&] { unit->midiEvent(0x90, 60, 100, 10); }).join();
    EXPECT_GT(render(*unit, 4800, 24000, 256).peak(), 0.01f);

    // Controller 123 is MIDI's All Notes Off, so the note is released without a note-off of its
    // own.
    std::thread([&] { unit->midiEvent(0xB0, 123, 0, 0); }).join();
    // Five seconds at 48000 Hz let the release die away unmeasured. The next render goes on at
    // frame 28800 + 240000 = 268800.
    render(*unit, 28800, 5 * 48000, 512);
    EXPECT_LT(render(*unit, 28800 + 5 * 48000, 4800, 512).peak(), 1e-4f);
}

// The sampler needs its default state restored by the host to have a sample at all.
TEST(Lv2Instrument, SamplerPlaysTheSampleOfItsDefaultState) {
    auto unit = load(egSampler);
    ASSERT_TRUE(unit);
    configureBuses(*unit);
    ASSERT_EQ(unit->initialize(), status::ok);
    // Silence before the note shows that the sound measured afterwards comes from the note.
    EXPECT_EQ(render(*unit, 0, 480, 480).peak(), 0.f);
    unit->midiEvent(0x90, 60, 100, 0);
    EXPECT_GT(render(*unit, 480, 4800, 480).peak(), 0.01f);
}

// A mono 16-bit WAV file holding `frames` samples of the value 0.5.
std::string writeHalfLevelWav(uint32_t frames) {
    std::string path = ::testing::TempDir() + "half-level-" + std::to_string(getpid()) + ".wav";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // Integers are written in the machine's own byte order. WAV fields are little-endian, so the
    // helper relies on such a machine.
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    // The RIFF size leaves out the first 8 bytes of the file: 36 bytes of remaining headers plus 2
    // per frame. For 48000 frames that is 96036, in a file of 96044 bytes.
    u32(36 + frames * 2);
    std::fwrite("WAVEfmt ", 1, 8, f);
    // A 16-byte format chunk: PCM, one channel, 48000 frames and 96000 bytes a second, 2 bytes a
    // frame, 16 bits a sample. The comma operator keeps the writes in this order.
    u32(16), u16(1), u16(1), u32(48000), u32(96000), u16(2), u16(16);
    std::fwrite("data", 1, 4, f);
    u32(frames * 2);
    // 16384 of a full scale of 32768 is 0.5.
    for (uint32_t i = 0; i < frames; ++i) u16(16384);
    std::fclose(f);
    return path;
}

// Restoring a sample while the sampler runs goes through the worker: the file is
// read on the worker thread and the response reaches the plug-in in a later run.
TEST(Lv2Instrument, SamplerLoadsANewSampleThroughTheWorker) {
    auto unit = load(egSampler);
    ASSERT_TRUE(unit);
    configureBuses(*unit);
    ASSERT_EQ(unit->initialize(), status::ok);
    PropertyDict state = unit->fullState();
    std::string turtle = *state["lv2"].get<std::string>();
    std::string click = "/eg-sampler.lv2/click.wav";
    size_t at = turtle.find(click);
    ASSERT_NE(at, std::string::npos) << turtle;
    // Going back to the nearest '<' finds the start of the whole file reference, whatever folder
    // it names. The replacement runs from there to the end of "click.wav" and keeps both angle
    // brackets, so the Turtle stays well formed.
    size_t start = turtle.rfind('<', at) + 1;
    std::string wav = writeHalfLevelWav(48000);
    state["lv2"] = turtle.replace(start, at + click.size() - start, "file://" + wav);
    // An empty result means the state was accepted. The new sample may still be loading, which is
    // why the loop below polls.
    ASSERT_FALSE(unit->setFullState(state));

    bool replaced = false;
    // Up to 400 tries with 5 ms between them give the worker at least two seconds before the test
    // fails.
    for (int attempt = 0; attempt < 400 && !replaced; ++attempt) {
        render(*unit, 0, 480, 480);  // delivers the worker's response, if any
        // Each try strikes the note again, so that the output starts from the beginning of
        // whichever sample is loaded now.
        unit->midiEvent(0x90, 60, 100, 0);
        Output out = render(*unit, 0, 480, 480);
        // Two frames 300 apart must both sit at 0.5. A single one could be met by chance on the
        // old sample's waveform.
        replaced = std::fabs(out.left[100] - 0.5f) < 1e-3f && std::fabs(out.left[400] - 0.5f) < 1e-3f;
        if (!replaced) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(replaced);
    std::remove(wav.c_str());
}

TEST(Lv2Effect, MonoPluginIsFedTheMixAndFeedsBothChannels) {
    auto unit = load(egAmp);
    ASSERT_TRUE(unit);
    configureBuses(*unit);
    unit->setParameter(parameterId(*unit, "Gain"), -6.0206f);  // a factor of 0.5
    Signal signal;
    // 6000 frames cover both passes below: 0 to 999, then 1000 to 5999.
    for (int i = 0; i < 6000; ++i) {
        signal.channel[0].push_back(std::sin(i * 0.01f));
        // The right channel is constant and the left a sine, so an output made from one channel
        // alone would not match the mix.
        signal.channel[1].push_back(0.25f);
    }
    ASSERT_EQ(unit->setInputCallback(&Signal::feed, &signal), status::ok);
    ASSERT_EQ(unit->initialize(), status::ok);

    // 5000 frames at once: longer than the plug-in's block bound, so split.
    for (bool own : {true, false}) {
        Output out = own ? render(*unit, 0, 1000, 1000) : render(*unit, 1000, 5000, 5000, false);
        uint64_t start = own ? 0 : 1000;
        for (size_t i = 0; i < out.left.size(); ++i) {
            // One 0.5 averages the two channels and the other is the gain. At frame 0 the inputs
            // are 0 and 0.25, which gives 0.0625.
            float expected = 0.5f * 0.5f * (signal.channel[0][start + i] + signal.channel[1][start + i]);
            ASSERT_NEAR(out.left[i], expected, 1e-4f) << "frame " << start + i;
            // Exact equality is intended: both outputs carry the same mono signal.
            ASSERT_EQ(out.right[i], out.left[i]);
        }
    }
}

// Renders one second with impulses at frames 0 and 7000. The unit is left initialized, so a caller
// must uninitialize it before a second run. The signal ends with this call, so the unit must not
// render again until a new input callback is set.
Output delayedImpulses(Unit& unit) {
    Signal signal;
    for (int c = 0; c < 2; ++c) {
        signal.channel[c].assign(48000, 0.f);
        signal.channel[c][0] = signal.channel[c][7000] = 1.f;
    }
    EXPECT_EQ(unit.setInputCallback(&Signal::feed, &signal), status::ok);
    EXPECT_EQ(unit.initialize(), status::ok);
    return render(unit, 0, 48000, 512);
}

TEST(Lv2State, ControlsAndPluginStateSurviveAPropertyListRoundTrip) {
    auto changed = load(mdaDelay);
    ASSERT_TRUE(changed);
    configureBuses(*changed);
    uint32_t delay = parameterId(*changed, "L Delay");
    uint32_t feedback = parameterId(*changed, "Feedback");
    changed->setParameter(delay, 0.1f);
    changed->setParameter(feedback, 0.2f);
    Output expected = delayedImpulses(*changed);

    PropertyDict state = changed->fullState();
    ASSERT_TRUE(state.count("lv2"));
    ASSERT_TRUE(state.count("controls"));
    std::string error;
    // The state goes through its binary form, so a value that the property list cannot carry would
    // show up here.
    auto stored = parsePropertyList(toBinaryPropertyList(state), error);
    ASSERT_TRUE(stored && stored->get<PropertyDict>()) << error;

    auto restored = load(mdaDelay);
    ASSERT_TRUE(restored);
    // If the defaults sounded the same as the changed values, the comparison at the end would
    // prove nothing.
    EXPECT_NE(delayedImpulses(*restored).left, expected.left);  // the change is audible
    restored->uninitialize();
    // The plug-in's own state carries the control values as well.
    PropertyDict lv2Only = *stored->get<PropertyDict>();
    // With the controls removed, the values can come back through the plug-in's own state alone.
    lv2Only.erase("controls");
    auto problem = restored->setFullState(lv2Only);
    ASSERT_FALSE(problem) << problem->description;
    EXPECT_FLOAT_EQ(restored->parameter(delay), 0.1f);
    Output again = delayedImpulses(*restored);
    // The samples must match exactly, so echoes left from the first run would fail the test as
    // much as a wrong parameter would.
    EXPECT_EQ(again.left, expected.left);
    EXPECT_EQ(again.right, expected.right);
}

TEST(Lv2State, StateSetBeforeInitializeSurvivesARateChange) {
    auto unit = load(mdaDelay);
    ASSERT_TRUE(unit);
    uint32_t feedback = parameterId(*unit, "Feedback");
    PropertyDict state = unit->fullState();  // readable before initialize
    // The dictionary is keyed by "feedback", while the parameter is looked up by its name
    // "Feedback". std::get throws if the entry is not a dictionary.
    std::get<PropertyDict>(state["controls"].value)["feedback"] = 0.25;
    // Without this the plug-in's own state, still holding the old feedback, would be restored
    // along with the edited control.
    state.erase("lv2");
    ASSERT_FALSE(unit->setFullState(state));
    // The state is set before the rate is chosen, so initializing at 44100 Hz must carry the value
    // over.
    configureBuses(*unit, 44100);
    ASSERT_EQ(unit->initialize(), status::ok);
    EXPECT_FLOAT_EQ(unit->parameter(feedback), 0.25f);
    PropertyDict saved = unit->fullState();
    const auto& controls = *saved["controls"].get<PropertyDict>();
    // Controls are saved as doubles, hence the conversion before the float comparison.
    EXPECT_FLOAT_EQ(float(*controls.at("feedback").get<double>()), 0.25f);
}

TEST(Lv2State, StateOfTheWrongShapeIsRefusedWithAReason) {
    auto unit = load(mdaDelay);
    ASSERT_TRUE(unit);
    auto amp = load(egAmp);
    ASSERT_TRUE(amp);
    // The outer shape is right here, but the control's value is text where a number belongs.
    PropertyDict numberControls{{"controls", PropertyDict{{"feedback", "high"}}}};
    PropertyDict cases[] = {
        {{"controls", "feedback"}},
        numberControls,
        {{"lv2", int64_t(5)}},
        {{"lv2", "@prefix broken <<< not turtle"}},
        {{"lv2", *amp->fullState()["lv2"].get<std::string>()}},  // another plug-in's
    };
    // Compared after all the cases, so a refused state that still changed this control would be
    // noticed.
    float before = unit->parameter(parameterId(*unit, "Feedback"));
    for (const auto& state : cases) {
        auto error = unit->setFullState(state);
        ASSERT_TRUE(error);
        // The message has to name the plug-in that refused the state.
        EXPECT_NE(error->description.find("MDA Delay"), std::string::npos) << error->description;
    }
    EXPECT_EQ(unit->parameter(parameterId(*unit, "Feedback")), before);
}

// Every plug-in the catalog lists loads, runs with input and a note, and takes its
// own state back. The catalog is that of the test bundles (LV2_PATH is pinned to them).
TEST(Lv2Catalog, EveryListedPluginRunsAndRestoresItsState) {
    Signal signal;
    // The channels differ in phase by one radian, so they do not carry identical input. 8192
    // frames are more than the 4096 rendered below.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 8192; ++i) signal.channel[c].push_back(std::sin(i * 0.05f + c));
    for (const Component& component : provider().components()) {
        SCOPED_TRACE(component.name);
        auto unit = load(component.identifier);
        ASSERT_TRUE(unit);
        configureBuses(*unit);
        // Instruments may have no input bus to attach a callback to.
        if (unit->inputBusCount()) {
            ASSERT_EQ(unit->setInputCallback(&Signal::feed, &signal), status::ok);
        }
        ASSERT_EQ(unit->initialize(), status::ok);
        unit->midiEvent(0x90, 60, 100, 0);
        const auto* known = ownHeapCalls(component.identifier);
        if (known) std::cout << component.name << ": " << known->cause << "\n";
        // Eight blocks of 512 frames, with the note falling in the first. The last argument is the
        // plug-in's allowance of heap calls.
        render(*unit, 0, 4096, 512, true, known ? known->calls : 0);
        // The state is put back while the unit is still initialized, as happens when a session
        // changes a running plug-in.
        auto problem = unit->setFullState(unit->fullState());
        EXPECT_FALSE(problem) << problem->description;
    }
}

// A host clock the test moves by hand: 4/4 at a tempo, rolling or stopped.
struct Clock {
    double tempo = 120;
    double sample = 0;
    bool moving = false;

    // Both queries capture this clock by pointer, so it must outlive the unit's use of them. They
    // read its fields at each call, so changes made between blocks are seen.
    void bind(Unit& unit) {
        unit.setMusicalContextQuery([this](double* t, double* num, long* den, double* beat,
                                           long*, double*) {
            // Each result pointer may be null when the caller does not want that value.
            if (t) *t = tempo;
            if (num) *num = 4;
            if (den) *den = 4;
            // Frames to seconds at 48000 Hz, then to beats: frame 24000 at tempo 120 is 0.5 s,
            // which is beat 1.
            if (beat) *beat = sample / 48000 * tempo / 60;
            return true;
        });
        unit.setTransportStateQuery([this](uint32_t* flags, double* s, double*, double*) {
            if (flags) *flags = moving ? transport::moving : 0;
            if (s) *s = sample;
            return true;
        });
    }
};

// Clicks of a metronome that follows time:Position, rendered for a second.
Output metronome(Clock& clock) {
    auto world = std::make_shared<World>(std::nullopt);
    std::vector<PluginInfo> plugins;
    {
        // Scanning needs the world's lock. The inner scope releases it before the unit is created.
        std::lock_guard guard(world->lock);
        plugins = scanPlugins(*world);
    }
    auto metro = std::find_if(plugins.begin(), plugins.end(),
                              [](const PluginInfo& p) { return p.uri == "http://lv2plug.in/plugins/eg-metro"; });
    if (metro == plugins.end()) {
        ADD_FAILURE() << "eg-metro is not installed";
        return {};
    }
    std::optional<Error> error;
    auto unit = Lv2Unit::create(world, *metro, error);
    if (!unit) return {};
    clock.bind(*unit);
    configureBuses(*unit);
    EXPECT_EQ(unit->initialize(), status::ok);
    Output out;
    // 100 blocks of 480 frames make 48000, one second.
    for (int block = 0; block < 100; ++block) {
        Output part = render(*unit, uint64_t(clock.sample), 480, 480);
        out.left.insert(out.left.end(), part.left.begin(), part.left.end());
        // The clock moves after the block, so the queries report the position where each block
        // starts. When stopped it stays in place and each block is rendered at the same time.
        if (clock.moving) clock.sample += 480;
    }
    return out;
}

float peakBetween(const Output& out, size_t from, size_t to) {
    float peak = 0;
    // The end of the range is not included.
    for (size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(out.left[i]));
    return peak;
}

TEST(Lv2Clock, PluginsFollowTheHostTempoAndTransport) {
    Clock stopped;
    // The peak must be exactly 0 over the whole second: a stopped transport gives no click at all.
    EXPECT_EQ(peakBetween(metronome(stopped), 0, 48000), 0.f);

    Clock slow{120, 0, true};  // a beat every 24000 frames
    Output atSlow = metronome(slow);
    EXPECT_GT(peakBetween(atSlow, 0, 2000), 0.01f);
    // This window surrounds frame 12000, where a beat at tempo 240 would fall. It must be silent,
    // so the first click has ended by then and the tempo was not ignored.
    EXPECT_EQ(peakBetween(atSlow, 11000, 13000), 0.f);
    EXPECT_GT(peakBetween(atSlow, 24000, 26000), 0.01f);

    Clock fast{240, 0, true};  // every 12000 frames
    // The same place that was silent at tempo 120 now has a click, since 48000 * 60 / 240 = 12000.
    EXPECT_GT(peakBetween(metronome(fast), 12000, 14000), 0.01f);
}

}  // namespace
}  // namespace tb::platform::lv2
