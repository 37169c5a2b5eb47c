// Presets on a rack with real components: the LV2 presets mda-lv2 ships (MDA Detune's),
// the player's presets saved as LV2 preset bundles in ~/.lv2 and read back by a fresh
// lilv world as another host would, the host's own presets folder for other formats,
// and the bad presets that leave a slot as it was. In process and isolated, playing on
// Null Output, whose own thread runs the render cycle.
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/presets/presets.h>

#include <filesystem>
#include <fstream>

#include "catalog/Catalog.h"
#include "devices/Enumeration.h"
#include "platform/audio/AudioThread.h"
#include "platform/audio/null/NullBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/units/builtin/BuiltinProvider.h"
#include "platform/units/ladspa/LadspaFormat.h"
#include "platform/units/lv2/Lv2Codes.h"
#include "platform/units/lv2/Lv2Provider.h"
#include "platform/units/vst3/Vst3Format.h"
#include "rack/Presets.h"
#include "rack/Rack.h"
#include "session/Documents.h"
#include "session/Session.h"
#include "support/AllocationCounter.h"
#include "support/EventLoop.h"

namespace tb::test {
namespace {

namespace audio = platform::audio;
namespace fs = std::filesystem;
using platform::Preset;

// Chooses, saves and deletes presets on a rack with real providers, then compares the slot, its
// parameter values and the rack's message with what they were. Identity tells two outcomes apart:
// a preset that carries state brings a new Slot with a new instance, while a DSSI or VST3 program
// is selected in place and the Slot stays. The work is asynchronous, so a test starts it, turns
// the event loop until presets->idle(), and only then looks. The last tests need no rack and cover
// the session's preset names, the contents of built-in presets and file names.
const char* const detuneUri = "http://drobilla.net/plugins/mda/Detune";

// Gives each test an emptied home folder and a rack on the null device; the test parameter is the
// isolation mode plug-ins are loaded with. Member order matters: the registry is ready before the
// constructor body passes it to the rack and the presets, and it outlives both.
class Presets : public ::testing::TestWithParam<Isolation> {
protected:
    Presets() {
        // HOME and XDG_DATA_HOME are the test's own (see rack.cmake): start them empty,
        // and never a player's own.
        if (!home().string().ends_with("test-home/rack_presets")) {
            std::fprintf(stderr, "HOME is not the test's own: run this through ctest\n");
            // Ends the process instead of recording a failure, because a recorded failure would
            // let the constructor go on to delete the whole folder.
            std::abort();
        }
        fs::remove_all(home());
        fs::create_directories(home());
        std::vector<std::unique_ptr<audio::Backend>> backends;
        backends.push_back(std::make_unique<audio::NullBackend>());
        layer = std::make_unique<audio::SystemDeviceLayer>(std::move(backends));
        rack = Rack::create(engine::Render::create(*layer), registry);
        rack->isolation = GetParam();
        presets = RackPresets::create(rack, registry);
        // A failed scan counts as an empty list and leaves the rack without an output; the first
        // test checks rack->running for this.
        for (const auto& d : scanDevices(*layer, {}).value_or(std::vector<Device>{}))
            if (d.uid == audio::NullBackend::uid) rack->selectOutput(d, 0);
    }
    ~Presets() override {
        // Work still under way uses the rack, so it has to finish first. Then the owners go in
        // order of use: the presets were created on the rack, and the rack's engine on the layer,
        // which it was given by reference.
        EXPECT_TRUE(runUntil([&] { return presets->idle(); }));
        presets.reset();
        rack.reset();
        layer.reset();
    }

    static fs::path home() {
        const char* set = std::getenv("HOME");
        // An unset HOME gives an empty path, which fails the constructor's check of the folder's
        // ending.
        return set ? set : "";
    }

    // loading also drops when a load fails, so the instance is checked separately. The returned
    // pointer keeps the Slot alive, which lets a test compare it with whatever holds the index
    // later.
    std::shared_ptr<Slot> loadInto(int32_t index, const Plugin& plugin) {
        rack->assign(index, plugin, std::nullopt);
        auto slot = rack->slots[index];
        EXPECT_TRUE(runUntil([&] { return !slot->loading; }));
        EXPECT_TRUE(slot->instance) << rack->message.toStdString();
        return slot;
    }

    // list() gives nothing while the presets are still being read, so it is asked again on each
    // turn of the loop until it has an answer. The null instance means the list is read without a
    // running unit.
    std::vector<Preset> listOf(const Plugin& plugin) {
        std::optional<std::vector<Preset>> list;
        EXPECT_TRUE(runUntil([&] { return bool(list = presets->list(plugin, nullptr)); }));
        return list.value_or(std::vector<Preset>{});
    }

    // Returns the first preset with this name. A miss fails the test but still returns an empty
    // Preset, so the caller runs on.
    Preset named(const Plugin& plugin, const std::string& name) {
        for (const Preset& p : listOf(plugin))
            if (p.name == name) return p;
        ADD_FAILURE() << "no preset " << name;
        return {};
    }

    // Chooses and waits until the choice is over: the slot replaced or a message set.
    void choose(int32_t index, const Preset& preset) {
        // Cleared first, so a message seen afterwards cannot be left over from an earlier step.
        rack->message.clear();
        presets->choose(index, preset);
        EXPECT_TRUE(runUntil([&] { return presets->idle(); }));
    }

    // The value of the parameter called `name` of the slot's unit.
    float value(const std::shared_ptr<Slot>& slot, const std::string& name) {
        for (const auto& p : slot->instance->parameters())
            if (p.name == name) return slot->instance->parameter(p.id);
        ADD_FAILURE() << "no parameter " << name;
        return -1;
    }
    void set(const std::shared_ptr<Slot>& slot, const std::string& name, float v) {
        for (const auto& p : slot->instance->parameters())
            if (p.name == name) slot->instance->setParameter(p.id, v);
    }

    bool plays() {
        // Counts from this moment, so the engine has to move more than 2048 further; what it
        // rendered before the call proves nothing about now.
        const uint64_t start = rack->engine->rendered();
        return runUntil([&] { return rack->engine->rendered() > start + 2048; });
    }

    // LV2 identifies a plug-in by URI while a Plugin carries codes, so both codes are derived with
    // codeFor, from the URI and from the maker's name.
    const Plugin detune{platform::kind::effect, platform::lv2::codeFor(detuneUri),
                        platform::lv2::codeFor("David Robillard"), "David Robillard", "MDA Detune"};
    const Plugin gain{platform::kind::effect, platform::fourcc("gan1"), platform::builtin::maker, "Tonebench",
                      "Gain"};

    std::unique_ptr<audio::SystemDeviceLayer> layer;
    // Static because it runs while the members are being initialised, before the constructor body.
    static std::vector<std::shared_ptr<platform::ComponentProvider>> providers() {
        std::vector<std::shared_ptr<platform::ComponentProvider>> list{platform::builtin::provider(),
                                                                        std::make_shared<platform::lv2::Lv2Provider>()};
        for (auto& p : platform::ladspa::providers(std::nullopt)) list.push_back(std::move(p));
        list.push_back(platform::vst3::provider(std::nullopt));
        return list;
    }
    platform::Registry registry{providers()};
    std::shared_ptr<Rack> rack;
    std::shared_ptr<RackPresets> presets;
};

TEST_P(Presets, ThePluginsOwnPresetsSetItsSoundWithoutAllocatingOnTheAudioThread) {
    ASSERT_TRUE(rack->running) << rack->message.toStdString();
    auto slot = loadInto(16, detune);
    std::vector<std::string> names;
    for (const Preset& p : listOf(detune)) {
        names.push_back(p.name);
        EXPECT_FALSE(p.player);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Out Of Tune", "Stereo Detune", "Symphonic"}));

    choose(16, named(detune, "Out Of Tune"));
    {
        // The new instance renders without a heap call (the swap itself restarts the
        // output, whose old thread frees its own state as it ends).
        ASSERT_GT(AllocationCounter::threadsNamed(audio::audioThreadName), 0);
        // Starts after the swap and ends with this block, so only the new instance's rendering is
        // counted. The check above makes sure a thread of that name exists; without one, a count
        // of zero would prove nothing.
        AllocationCounter counter(AllocationCounter::named(audio::audioThreadName));
        ASSERT_TRUE(plays());
        EXPECT_EQ(counter.count(), 0u) << counter.report();
    }

    auto fresh = rack->slots[16];
    ASSERT_NE(fresh, slot) << rack->message.toStdString();
    ASSERT_TRUE(fresh->instance);
    EXPECT_EQ(fresh->preset, "Out Of Tune");
    EXPECT_EQ(rack->message, "MDA Detune · Out Of Tune");
    EXPECT_FLOAT_EQ(value(fresh, "Detune"), 0.8f);
    EXPECT_FLOAT_EQ(value(fresh, "Mix"), 0.7f);
    EXPECT_EQ(fresh->instance->loadedInProcess(), GetParam() == Isolation::inProcess);
    // A poll acts on what a unit has asked for, such as a reload, so finding the same slot
    // afterwards shows that the new instance settled without one.
    rack->poll();
    EXPECT_EQ(rack->slots[16], fresh) << rack->message.toStdString();
}

TEST_P(Presets, APresetSavedHereIsABundleOtherHostsListAndLoadsAgain) {
    auto slot = loadInto(16, detune);
    set(slot, "Detune", 0.65f);
    // The slash and quotes cannot go unchanged into a file name or a quoted Turtle string, and the
    // é is not ASCII. The exact name has to come back from the bundle all the same.
    const std::string name = "Wide / Détune: \"1\"";
    presets->save(16, name);
    ASSERT_TRUE(runUntil([&] { return presets->idle(); }));
    EXPECT_EQ(rack->message.toStdString(), "MDA Detune · saved preset " + name);
    // Saving names the preset on the slot that is playing; nothing is loaded again for it.
    EXPECT_EQ(slot->preset, name);

    // A fresh lilv world on ~/.lv2, as another host reads it.
    LilvWorld* world = lilv_world_new();
    // The option replaces lilv's default path, so the folders in LV2_PATH are added. Without them
    // the world would hold the new bundle but not the plug-in it applies to, and the lookup by URI
    // would find nothing.
    const std::string path = (home() / ".lv2").string() + ":" + std::getenv("LV2_PATH");
    LilvNode* pathNode = lilv_new_string(world, path.c_str());
    lilv_world_set_option(world, LILV_OPTION_LV2_PATH, pathNode);
    lilv_world_load_all(world);
    LilvNode* uri = lilv_new_uri(world, detuneUri);
    LilvNode* presetClass = lilv_new_uri(world, LV2_PRESETS__Preset);
    LilvNode* label = lilv_new_uri(world, "http://www.w3.org/2000/01/rdf-schema#label");
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    ASSERT_TRUE(plugin);
    // Finds resources of the preset class that the manifests tie to the plug-in through
    // lv2:appliesTo.
    LilvNodes* related = lilv_plugin_get_related(plugin, presetClass);
    std::vector<std::string> labels;
    LILV_FOREACH (nodes, i, related) {
        const LilvNode* node = lilv_nodes_get(related, i);
        // Loading the world reads the manifests only. The preset's own file has to be loaded
        // before a label kept there can be found.
        lilv_world_load_resource(world, node);
        if (LilvNode* l = lilv_world_get(world, node, label, nullptr)) {
            // Copied into a std::string because the node is freed on the next line.
            labels.push_back(lilv_node_as_string(l));
            lilv_node_free(l);
        }
    }
    lilv_nodes_free(related);
    // Nodes belong to their world, so they are freed before it.
    for (LilvNode* n : {pathNode, uri, presetClass, label}) lilv_node_free(n);
    lilv_world_free(world);
    EXPECT_NE(std::find(labels.begin(), labels.end(), name), labels.end());

    const Preset saved = named(detune, name);
    EXPECT_TRUE(saved.player);
    // LV2 presets are located by file URI, whereas those in the host's own folder, tested below,
    // have a plain path.
    EXPECT_TRUE(saved.location.starts_with("file://" + (home() / ".lv2/").string())) << saved.location;
    EXPECT_TRUE(presets->hasPlayerPreset(detune, name));
    set(slot, "Detune", 0.1f);
    // Detune stands at 0.1 by now, so 0.65 can only come from the bundle. The comparison leaves
    // room for rounding, as the value has been through the bundle's text.
    choose(16, saved);
    ASSERT_NE(rack->slots[16], slot) << rack->message.toStdString();
    EXPECT_NEAR(value(rack->slots[16], "Detune"), 0.65f, 1e-6);

    presets->remove(16, saved);
    ASSERT_TRUE(runUntil([&] { return presets->idle(); }));
    EXPECT_EQ(rack->message.toStdString(), "MDA Detune · deleted preset " + name);
    EXPECT_FALSE(presets->hasPlayerPreset(detune, name));
    // The shipped presets are still listed after the deletion, so the check is that none is marked
    // as the player's, not that the list is empty.
    for (const Preset& p : listOf(detune)) EXPECT_FALSE(p.player) << p.name;
}

TEST_P(Presets, ThePlayersPresetsOfOtherFormatsLiveInTheHostsFolder) {
    auto slot = loadInto(16, gain);
    set(slot, "Gain", 6.0f);
    presets->save(16, "Loud");
    ASSERT_TRUE(runUntil([&] { return presets->idle(); }));
    const Preset loud = named(gain, "Loud");
    EXPECT_TRUE(loud.player);
    EXPECT_TRUE(loud.location.starts_with(std::string(std::getenv("XDG_DATA_HOME")) + "/tonebench/presets/"));
    set(slot, "Gain", 0.0f);
    // Gain was put back to 0 after saving, so a reading of 6 shows that the file was applied.
    choose(16, loud);
    ASSERT_NE(rack->slots[16], slot) << rack->message.toStdString();
    EXPECT_FLOAT_EQ(value(rack->slots[16], "Gain"), 6.0f);
}

// Each bad preset gives its message and leaves the slot, and its sound, as it was.
TEST_P(Presets, BadPresetsLeaveTheSlotAsItWas) {
    auto lv2 = loadInto(16, detune);
    auto builtin = loadInto(17, gain);
    set(lv2, "Detune", 0.3f);

    // Broken Turtle in a player's bundle: the manifest lists it, the file cannot be read.
    const fs::path bundle = home() / ".lv2/broken.preset.lv2";
    fs::create_directories(bundle);
    // The manifest itself is valid and ties the preset to MDA Detune, so the preset is listed and
    // the failure comes only when its file is read.
    std::ofstream(bundle / "manifest.ttl")
        << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "<broken.ttl> a pset:Preset ; lv2:appliesTo <" << detuneUri << "> ; rdfs:seeAlso <broken.ttl> .\n";
    // Breaks off inside the bracketed node, before the value, so the parser reaches the end of the
    // file in the middle of a statement.
    std::ofstream(bundle / "broken.ttl") << "<> lv2:port [ lv2:symbol \"detune\" ; pset:value ";
    // A preset file that is not a property list, and one the unit refuses.
    const std::string folder = std::string(std::getenv("XDG_DATA_HOME")) + "/tonebench/presets/";
    // Saves a good preset first to get a listed entry with a real location; the next step then
    // replaces the file's contents.
    presets->save(17, "Refused");
    ASSERT_TRUE(runUntil([&] { return presets->idle(); }));
    const Preset refused = named(gain, "Refused");
    // A well-formed property list that lacks what the unit expects. Reading it succeeds, so the
    // refusal comes from the unit itself after a new instance has been loaded.
    std::ofstream(refused.location, std::ios::trunc | std::ios::binary)
        << std::string(reinterpret_cast<const char*>(platform::toBinaryPropertyList(platform::PropertyDict{{"x", 1}}).data()),
                       platform::toBinaryPropertyList(platform::PropertyDict{{"x", 1}}).size());
    // Points beside the real file at a path that is never written, so opening it fails.
    const Preset unreadable{"Garbage", {}, refused.location + ".garbage", true};

    struct Case {
        int32_t index;
        Preset preset;
        std::string message;
    };
    // "Gone" lies in a bundle that does not exist. The broken preset has no label that can be
    // read, so it is listed under its file URI, and its message repeats that URI.
    const Case cases[] = {
        {16, {"Gone", {}, "file://" + (home() / ".lv2/gone.preset.lv2/gone.ttl").string(), true},
         "The preset \xE2\x80\x9CGone\xE2\x80\x9D cannot be read."},
        {16, named(detune, "file://" + (bundle / "broken.ttl").string()),
         "The preset \xE2\x80\x9C" "file://" + (bundle / "broken.ttl").string() + "\xE2\x80\x9D cannot be read."},
        {17, unreadable, "The preset \xE2\x80\x9CGarbage\xE2\x80\x9D cannot be opened."},
        {17, refused, "Gain refused the preset Refused"},
    };
    // Reading a preset and loading an instance with it beside the playing one (which
    // the refused case goes through in full) make no heap call on the audio thread.
    ASSERT_GT(AllocationCounter::threadsNamed(audio::audioThreadName), 0);
    // Spans all the cases, unlike the first test's counter, because no choice here swaps the
    // instance and so the output is not restarted.
    AllocationCounter counter(AllocationCounter::named(audio::audioThreadName));
    for (const Case& c : cases) {
        // Holding the old slot and instance keeps both alive, so an equal pointer below means the
        // same object and not a new one at a reused address.
        auto before = rack->slots[size_t(c.index)];
        auto instance = before->instance;
        const auto preset = before->preset;
        choose(c.index, c.preset);
        EXPECT_EQ(rack->message.toStdString(), c.message);
        EXPECT_EQ(rack->slots[size_t(c.index)], before) << c.preset.name;
        EXPECT_EQ(before->instance, instance) << c.preset.name;
        EXPECT_EQ(before->preset, preset) << c.preset.name;
    }
    // Shows that the sound goes on after the last failure, and makes sure the counted thread has
    // rendered before the count is read.
    EXPECT_TRUE(plays());
    EXPECT_EQ(counter.count(), 0u) << counter.report();
    EXPECT_FLOAT_EQ(value(lv2, "Detune"), 0.3f);
}

TEST_P(Presets, TheBuiltInSynthAndDelayComeWithSoundsOfTheirOwn) {
    const Plugin synth{platform::kind::instrument, platform::fourcc("syn1"), platform::builtin::maker, "Tonebench",
                       "Synth"};
    const Plugin delay{platform::kind::effect, platform::fourcc("dly1"), platform::builtin::maker, "Tonebench",
                       "Delay"};
    loadInto(0, synth);
    choose(0, named(synth, "Pluck"));
    // Read from the rack again rather than from loadInto's result, because a choice can put
    // another Slot at the index.
    EXPECT_EQ(rack->slots[0]->preset, "Pluck") << rack->message.toStdString();
    EXPECT_FLOAT_EQ(value(rack->slots[0], "Sustain"), 0.0f);
    loadInto(1, delay);
    choose(1, named(delay, "Quarter Dub"));
    EXPECT_FLOAT_EQ(value(rack->slots[1], "Division"), 8.0f);  // a quarter note at the transport's tempo
}

// A DSSI synth's programs, read where it runs, are its own presets; choosing one
// selects it in place, as a program change would, and the session keeps it as before.
TEST_P(Presets, ADssiSynthsProgramsAreItsPresets) {
    std::optional<Plugin> xsynth;
    // Found by name in a scan, so the test needs no fixed codes for the synth; the check after the
    // loop fails if it is not installed.
    for (const Plugin& p : scanCatalog(registry))
        if (p.name.starts_with("Xsynth")) xsynth = p;
    ASSERT_TRUE(xsynth);
    auto slot = loadInto(0, *xsynth);
    std::optional<std::vector<Preset>> list;
    // The running instance is passed because the programs are read from it, where listOf passes
    // null.
    ASSERT_TRUE(runUntil([&] { return bool(list = presets->list(*xsynth, slot->instance)); }));
    ASSERT_GE(list->size(), 2u);
    // The second program, since the first could pass for the state after loading. Programs count
    // from zero, so this choice makes the "Program" parameter 1.
    const Preset second = (*list)[1];
    EXPECT_FALSE(second.player);
    choose(0, second);
    EXPECT_EQ(rack->slots[0], slot);
    EXPECT_EQ(slot->preset, second.name) << rack->message.toStdString();
    EXPECT_FLOAT_EQ(value(slot, "Program"), 1.0f);
    // The program also has to be in the full state, as that is what brings the choice back when
    // the state is restored.
    const auto state = slot->instance->fullState();
    EXPECT_EQ(*state.at("program").get<int64_t>(), 1);
    EXPECT_EQ(slot->instance->loadedInProcess(), GetParam() == Isolation::inProcess);
}

// A VST3 plug-in's program lists (our fixtures' "Programs", on the pinned VST3_PATH)
// are its own presets by bank, chosen in place with no heap call on the audio thread;
// the slot keeps the name for the session, which is marked.
TEST_P(Presets, AVst3PlugInsProgramsAreItsPresetsChosenInPlace) {
    std::optional<Plugin> programs;
    for (const Plugin& p : scanCatalog(registry))
        if (p.name == "Programs") programs = p;
    ASSERT_TRUE(programs);
    auto slot = loadInto(16, *programs);
    std::optional<std::vector<Preset>> list;
    ASSERT_TRUE(runUntil([&] { return bool(list = presets->list(*programs, slot->instance)); }));
    // Pairs each program with its bank, so the comparison covers the grouping and the order as
    // well as the names.
    std::vector<std::pair<std::string, std::string>> listed;
    for (const Preset& p : *list) {
        listed.emplace_back(p.bank, p.name);
        EXPECT_FALSE(p.player);
    }
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"Factory", "Full"}, {"Factory", "Half"}, {"Factory", "Quarter"}}));

    // Taken before the choice. A program chosen in place leaves the Slot the same, so a higher
    // revision is the sign that there is something new to keep.
    const uint64_t revision = rack->revision;
    ASSERT_GT(AllocationCounter::threadsNamed(audio::audioThreadName), 0);
    // Begins before the choice: nothing is swapped, so the audio thread runs on and the change of
    // program itself is counted too.
    AllocationCounter counter(AllocationCounter::named(audio::audioThreadName));
    // The third entry is "Quarter", which sets Amount to 0.25.
    choose(16, (*list)[2]);
    EXPECT_TRUE(plays());
    EXPECT_EQ(counter.count(), 0u) << counter.report();
    EXPECT_EQ(rack->slots[16], slot) << "a new instance for a program";
    EXPECT_EQ(rack->message, "Programs · Quarter");
    EXPECT_EQ(slot->preset, "Quarter");
    EXPECT_GT(rack->revision, revision);
    EXPECT_FLOAT_EQ(value(slot, "Amount"), 0.25f);
    EXPECT_EQ(slot->instance->loadedInProcess(), GetParam() == Isolation::inProcess);
}

// Runs each test of the class once per mode. The name function gives endings such as "Isolated" in
// place of the parameter's index.
INSTANTIATE_TEST_SUITE_P(Hosting, Presets, ::testing::Values(Isolation::inProcess, Isolation::perStrip),
                         [](const auto& info) { return info.param == Isolation::inProcess ? "InProcess" : "Isolated"; });

TEST(PresetSessions, ASlotsPresetNameIsKeptAndOlderFilesHaveNone) {
    Session session = sampleSession();
    session.units[0].preset = "Warm Pad";
    // Goes through the encoded form and back. Unit 0 has a name and unit 2 has none, so a missing
    // name must be read as no value, not as an empty text.
    const Session read = decodeSession(encodeSession(session));
    EXPECT_EQ(read.units[0].preset, "Warm Pad");
    EXPECT_FALSE(read.units[2].preset);
    EXPECT_EQ(read, session);
}

// Every built-in preset names only parameters its unit has, with values in range.
TEST(BuiltinPresets, EachSetsParametersItsUnitHas) {
    auto provider = platform::builtin::provider();
    platform::PresetFormat* format = provider->presetFormat();
    ASSERT_TRUE(format);
    for (const platform::Component& component : provider->components()) {
        std::vector<Preset> own = format->presets(component);
        std::erase_if(own, [](const Preset& p) { return p.player; });  // another test's
        EXPECT_GE(own.size(), 3u) << component.name;
        std::optional<platform::Error> error;
        // One unit serves all presets of its component, so values may remain from the preset
        // before; only the parameters the current preset names are compared.
        auto unit = platform::builtin::make(component.identifier, error);
        ASSERT_TRUE(unit);
        for (const Preset& preset : own) {
            platform::PropertyDict state;
            // read and setFullState return an error if there is one, so false means success.
            ASSERT_FALSE(format->read(component, preset, state)) << preset.name;
            EXPECT_FALSE(unit->setFullState(state)) << preset.name;
            const auto& values = *state.at("parameters").get<platform::PropertyDict>();
            for (const auto& [name, v] : values) {
                // Kept in a local because the iterator found below points into it.
                const auto parameters = unit->parameters();
                auto p = std::find_if(parameters.begin(), parameters.end(), [&](const auto& q) { return q.name == name; });
                ASSERT_NE(p, parameters.end()) << component.name << " " << preset.name << " " << name;
                // A value that the unit altered on the way in, for instance by limiting it to its
                // range, would not read back equal.
                EXPECT_FLOAT_EQ(unit->parameter(p->id), float(*v.get<double>())) << preset.name << " " << name;
            }
        }
    }
}

TEST(PresetFiles, AnyNameBecomesOneFileNameAndBack) {
    // Covers path separators, the parent folder, the percent sign, quotes, a non-ASCII letter, an
    // empty name and one of only spaces and a dot.
    for (const std::string name : {"Pad", "../../etc/passwd", "a/b", "50% wet", "Détune \"x\"", "", " . "}) {
        const std::string file = platform::escapedFileName(name);
        EXPECT_EQ(file.find('/'), std::string::npos) << name;
        // Without a slash the result is a single path component, and since it is not ".." either,
        // it does not lead to the parent folder.
        EXPECT_NE(file, "..");
        // The way back must be exact, also for the empty name and for " . ", whose outer spaces
        // may not be trimmed.
        EXPECT_EQ(platform::unescapedFileName(file), name);
    }
}

}  // namespace
}  // namespace tb::test
