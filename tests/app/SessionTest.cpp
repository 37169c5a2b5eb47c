// "Save As…" and "Open…" in the running application: a whole rack of built-in units
// and an LV2 plug-in saved and opened again, and what the two actions do around it.
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <filesystem>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/AppFixture.h"
#include "platform/units/isolated/IsolatedUnit.h"
#include "catalog/Catalog.h"
#include "platform/units/lv2/Lv2Cache.h"
#include "platform/units/lv2/Lv2Provider.h"
#include "session/Session.h"
#include "support/Syncs.h"

namespace tb::test {
namespace {

class SessionApp : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // A card with four outputs and two inputs, and a microphone.
        layer.add(device(3, "card", "Card", 4, 2));
        layer.add(device(4, "mic", "Mic", 0, 1));
        if (withPlugins()) {
            const char* pinned = std::getenv("LV2_PATH");
            ASSERT_TRUE(pinned) << "the tests' plug-ins are not pinned";
            lv2 = std::make_shared<platform::lv2::Lv2Provider>(platform::lv2::ProviderOptions{
                std::string(pinned) + ":" + laterFolder, platform::lv2::defaultCacheFolder(), 0, {}});
            plugins.emplace(std::vector<std::shared_ptr<platform::ComponentProvider>>{platform::builtin::provider(), lv2});
            launch(&*plugins);
        } else {
            launch();
        }
        mixer->savePanel = [this](const SavePanel& panel) {
            offered = panel.defaultName;
            return answer;
        };
        mixer->openPanel = [this](const OpenPanel&) { return answer; };
    }

    Plugin named(const std::string& name) {
        for (const Plugin& p : mixer->plugins)
            if (p.name == name) return p;
        ADD_FAILURE() << "no plug-in " << name;
        return {};
    }
    // Only the tests that need LV2 plug-ins start their provider.
    virtual bool withPlugins() const { return false; }

    Device available(const std::string& uid) {
        for (const Device& d : mixer->availableDevices)
            if (d.uid == uid) return d;
        ADD_FAILURE() << "no device " << uid;
        return {};
    }
    Device card() { return available("card"); }
    std::shared_ptr<Slot> loadInto(int32_t index, const Plugin& plugin) {
        rack().assign(index, plugin, std::nullopt);
        auto slot = rack().slots[size_t(index)];
        EXPECT_TRUE(passing([&] { return !slot->loading; }));
        EXPECT_TRUE(slot->instance) << rack().message.toStdString();
        return slot;
    }
    // Lets the loads' and the watchdog's time pass on the manual clock as it passes.
    bool passing(const std::function<bool()>& done) {
        auto last = std::chrono::steady_clock::now();
        return runUntil([&] {
            const auto now = std::chrono::steady_clock::now();
            clock.advance(now - last);
            last = now;
            return done();
        });
    }
    void finish() { EXPECT_TRUE(passing([&] { return !mixer->sessionTask; })); }
    void save(const QString& path) {
        answer = path;
        mixer->saveSession();
        finish();
    }
    void open(const QString& path) {
        answer = path;
        mixer->openSession();
        finish();
    }
    QString file(const char* name) const { return dir.filePath(name); }

    // The master output from bar 1 for a while, as the device would take it.
    std::vector<float> play() {
        // Sound compared sample by sample: no block of an isolated plug-in may be missed.
        for (const auto& slot : rack().slots)
            if (auto* isolated = dynamic_cast<platform::isolated::IsolatedUnit*>(slot->instance.get()))
                isolated->setDeadlineShare(1000);
        mixer->returnToBarOne();
        std::vector<float> out;
        for (int block = 0; block < 80; ++block) {
            EXPECT_TRUE(layer.render(256));
            auto output = layer.liveOutput();
            out.insert(out.end(), output->left.begin(), output->left.end());
            out.insert(out.end(), output->right.begin(), output->right.end());
        }
        return out;
    }

    std::vector<std::optional<platform::PropertyDict>> states() {
        std::vector<std::optional<platform::PropertyDict>> all;
        for (const auto& slot : rack().slots)
            all.push_back(slot->instance ? std::optional(slot->instance->fullState()) : std::nullopt);
        return all;
    }

    // With plug-ins: the tests' own, and a folder on the path that holds none until a
    // test installs a bundle there.
    QTemporaryDir late;
    std::string laterFolder = late.filePath("lv2").toStdString();
    std::shared_ptr<platform::lv2::Lv2Provider> lv2;
    std::optional<platform::Registry> plugins;
    QTemporaryDir dir;
    std::optional<QString> answer;
    QString offered;
};

class SessionAppWithPlugins : public SessionApp {
protected:
    bool withPlugins() const override { return true; }
};

TEST_F(SessionAppWithPlugins, AWholeRackComesBackWithTheSameStatesSettingsAndSound) {
    rack().selectOutput(card(), 2);
    rack().useInput(card());
    rack().assign(4, std::nullopt, Source{0, 1});
    auto synth = loadInto(0, named("Synth"));
    loadInto(1, named("Delay"));
    auto lv2 = loadInto(16, named("MDA Delay"));
    loadInto(17, named("Reverb"));
    for (const auto& unit : {synth->instance, lv2->instance}) {
        ASSERT_TRUE(unit);
        auto p = unit->parameters().at(1);
        unit->setParameter(p.id, p.minimum + (p.maximum - p.minimum) * 0.3f);
    }
    rack().slots[1]->bypass = true;
    rack().engine->bypass(true, 1);
    auto& strips = mixer->strips;
    strips[0]->fader()->setDoubleValue(-9.5);
    strips[0]->pan()->setDoubleValue(0.25);
    strips[0]->applyLevel();
    strips[0]->toggleSequence();
    strips[2]->toggleMute();
    strips[4]->fader()->setDoubleValue(-3);
    strips[4]->applyLevel();
    strips[4]->tempo()->setDoubleValue(133);
    strips[4]->changeTempo();
    mixer->piano = {5, 80, 2};
    mixer->focusTrack(2);
    const std::vector<float> sound = play();
    ASSERT_GT(*std::max_element(sound.begin(), sound.end()), 0.01f) << "the test sequence plays";
    const auto saved = states();

    save(file("Live set.json"));
    EXPECT_EQ(offered, "Tonebench.json");
    EXPECT_EQ(rack().message, "Saved Live set.json");
    EXPECT_EQ(mixer->mainWindow()->windowTitle(), "Tonebench · Live set");

    // Everything moved away from the saved settings, so that an opening that skipped
    // any of them would show, then the file opened again.
    loadInto(0, named("Synth"));
    loadInto(16, named("MDA Delay"));
    rack().slots[1]->bypass = false;
    rack().engine->bypass(false, 1);
    strips[0]->fader()->setDoubleValue(0);
    strips[0]->pan()->setDoubleValue(0);
    strips[0]->applyLevel();
    strips[0]->toggleSequence();
    strips[2]->toggleMute();
    strips[4]->fader()->setDoubleValue(0);
    strips[4]->applyLevel();
    strips[4]->tempo()->setDoubleValue(120);
    strips[4]->changeTempo();
    mixer->piano = {};
    mixer->focusTrack(0);
    rack().selectOutput(available("speakers"), 0);
    rack().useInput(available("mic"));
    ASSERT_NE(states(), saved);
    ASSERT_FALSE(strips[0]->sequencing);
    ASSERT_EQ(rack().engine->tempo(), 120);
    ASSERT_EQ(rack().output, available("speakers"));
    ASSERT_EQ(rack().input, available("mic"));
    ASSERT_FALSE(rack().sources[1]);
    mixer->mainWindow()->setWindowTitle("Tonebench");
    open(file("Live set.json"));
    ASSERT_EQ(rack().message, "Session loaded");
    EXPECT_EQ(mixer->mainWindow()->windowTitle(), "Tonebench · Live set");

    EXPECT_EQ(states(), saved);
    EXPECT_TRUE(rack().slots[1]->bypass);
    EXPECT_EQ(rack().slots[16]->plugin, named("MDA Delay"));
    EXPECT_EQ(strips[0]->fader()->doubleValue(), -9.5);
    EXPECT_EQ(strips[0]->pan()->doubleValue(), 0.25);
    EXPECT_TRUE(strips[0]->sequencing);
    EXPECT_TRUE(strips[2]->muted);
    EXPECT_EQ(strips[4]->fader()->doubleValue(), -3);
    EXPECT_EQ(strips[4]->tempo()->doubleValue(), 133);
    EXPECT_EQ(rack().engine->tempo(), 133);
    EXPECT_EQ(mixer->piano, (Piano{5, 80, 2}));
    EXPECT_EQ(rack().focus, 2);
    EXPECT_EQ(rack().output, card());
    EXPECT_EQ(rack().pair, 2);
    EXPECT_EQ(rack().input, card());
    EXPECT_EQ(rack().sources[1], (Source{0, 1}));
    EXPECT_EQ(rack().engine->run(), 0u) << "the transport stops";
    EXPECT_TRUE(rack().running);
    EXPECT_EQ(play(), sound);
}

TEST_F(SessionApp, TheActionsAskFirstAndDoNothingWhenCancelledOrBusy) {
    // Cancelled dialogs: nothing happens at all.
    rack().message = "untouched";
    answer.reset();
    mixer->saveSession();
    mixer->openSession();
    EXPECT_FALSE(mixer->sessionTask);
    EXPECT_EQ(rack().message, "untouched");

    // While one session task runs, neither action even asks.
    int asked = 0;
    mixer->savePanel = [&](const SavePanel&) { return ++asked, std::optional(file("a.json")); };
    mixer->openPanel = [&](const OpenPanel&) { return ++asked, std::optional(file("a.json")); };
    mixer->saveSession();
    ASSERT_TRUE(mixer->sessionTask);
    mixer->saveSession();
    mixer->openSession();
    EXPECT_EQ(asked, 1);
    finish();
    EXPECT_EQ(rack().message, "Saved a.json");

    // An opening that fails leaves the title and the rack alone.
    QFile broken(file("broken.json"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("{\"version\": 1}");
    broken.close();
    mixer->openPanel = [&](const OpenPanel&) { return std::optional(file("broken.json")); };
    const QString title = mixer->mainWindow()->windowTitle();
    const auto slots = rack().slots;
    mixer->openSession();
    finish();
    EXPECT_FALSE(mixer->openingSession);
    EXPECT_NE(rack().message.toStdString().find("units"), std::string::npos) << rack().message.toStdString();
    EXPECT_EQ(mixer->mainWindow()->windowTitle(), title);
    EXPECT_EQ(rack().slots, slots);
}

TEST_F(SessionApp, SavingWithoutAnOutputStillAsksAndThenSaysSo) {
    layer.remove(2);
    layer.remove(3);
    mixer->applyDevices({});
    ASSERT_FALSE(rack().output);
    save(file("none.json"));
    EXPECT_EQ(rack().message, "Select an output before saving");
    EXPECT_FALSE(QFile::exists(file("none.json")));
    EXPECT_EQ(mixer->mainWindow()->windowTitle(), "Tonebench");
}

TEST_F(SessionApp, OnlyTheLastExtensionLeavesTheTitle) {
    save(file("a.b.json"));
    EXPECT_EQ(rack().message, "Saved a.b.json");
    EXPECT_EQ(mixer->mainWindow()->windowTitle(), "Tonebench · a.b");
}

// The file is in place even when its folder cannot be synced: the title names it and
// the status says it may not be on disk yet, not that the save failed.
TEST_F(SessionApp, ASaveWhoseFolderCannotBeSyncedSaysWhatIsTrue) {
    save(file("before.json"));
    failFolderSyncs(true);
    save(file("set.json"));
    failFolderSyncs(false);
    const QString folder = QFileInfo(dir.path()).fileName();
    EXPECT_EQ(rack().message, "Saved set.json · may not be on disk yet (" + folder + ": Input/output error)");
    EXPECT_EQ(mixer->mainWindow()->windowTitle(), "Tonebench · set");
    EXPECT_NO_THROW(readSession(file("set.json").toStdString()));
}

// The command line's file opens through the same path once the first output is routed.
TEST_F(SessionApp, AFileOnTheCommandLineOpensOnceTheOutputIsRouted) {
    mixer->strips[1]->fader()->setDoubleValue(-20);
    mixer->strips[1]->applyLevel();
    save(file("start.json"));
    ASSERT_EQ(rack().message, "Saved start.json");

    mixer.reset();
    runFor(std::chrono::milliseconds(1));
    mixer = start(clock.now(), host());
    mixer->announce = [](const std::string&) {};
    mixer->sessionAtLaunch = file("start.json");
    ASSERT_TRUE(passing([&] { return rack().message == "Session loaded"; }));
    EXPECT_EQ(mixer->strips[1]->fader()->doubleValue(), -20);
    EXPECT_EQ(mixer->mainWindow()->windowTitle(), "Tonebench · start");
    EXPECT_EQ(rack().engine->run(), 0u);

    // With --play the transport starts once the session is in, not before: opening
    // stops it.
    mixer.reset();
    runFor(std::chrono::milliseconds(1));
    mixer = start(clock.now(), host());
    mixer->announce = [](const std::string&) {};
    mixer->sessionAtLaunch = file("start.json");
    mixer->playAtLaunch = true;
    ASSERT_TRUE(passing([&] { return !mixer->openingSession && rack().message == "Session loaded"; }));
    EXPECT_NE(rack().engine->run(), 0u);
    EXPECT_EQ(mixer->strips[4]->testButton()->title(), QString::fromUtf16(u"\u25a0  Stop"));
    finish();
}

TEST_F(SessionAppWithPlugins, RetryFindsAPluginInstalledWhileTheProgramRuns) {
    // The plug-in as another machine's session names it.
    platform::Registry elsewhere{{std::make_shared<platform::lv2::Lv2Provider>(
        std::filesystem::path(TONEBENCH_MISBEHAVING_BUNDLE).parent_path().string())}};
    std::optional<Plugin> tone;
    for (const Plugin& p : scanCatalog(elsewhere))
        if (p.name == "Steady Tone") tone = p;
    ASSERT_TRUE(tone);
    for (const Plugin& p : mixer->plugins) ASSERT_FALSE(p == *tone) << "installed already";

    save(file("empty.json"));
    Session session = readSession(file("empty.json").toStdString());
    session.units[0] = {tone, std::nullopt, true};
    writeSession(session, file("tone.json").toStdString());
    open(file("tone.json"));
    EXPECT_EQ(rack().message, "One AU unavailable · Retry in slot menu");
    ASSERT_EQ(rack().slots[0]->plugin, tone);

    auto retry = [&] {
        rack().assign(0, *tone, std::nullopt);
        EXPECT_TRUE(passing([&] { return !rack().slots[0]->loading; }));
        return rack().slots[0];
    };
    // Looked for again, and still missing: nothing on the path changed.
    EXPECT_FALSE(retry()->instance);
    EXPECT_EQ(rack().message, "The operation couldn't be completed. (No such audio unit.)");
    EXPECT_EQ(lv2->report().rescannedBundles, 0u);

    std::filesystem::create_directories(laterFolder);
    std::filesystem::copy(TONEBENCH_MISBEHAVING_BUNDLE, laterFolder + "/misbehaving.lv2",
                          std::filesystem::copy_options::recursive);
    const auto loaded = retry();
    ASSERT_TRUE(loaded->instance) << rack().message.toStdString();
    EXPECT_TRUE(loaded->bypass) << "the session's bypass is kept";
    // Only the new bundle was read; the others came from the cache.
    EXPECT_EQ(lv2->report().rescannedBundles, 1u);
    EXPECT_EQ(lv2->report().cachedBundles + 1, lv2->report().bundles);
}

}  // namespace
}  // namespace tb::test
