// "JACK Transport ›" in the running application: disabled without a JACK output, and
// on the fixture's private jackd, Follow, the tempo stepper, a lost master and back.
#include <QMenu>
#include <QMenuBar>
#include <QMainWindow>
#include <gtest/gtest.h>

#include "app/AppFixture.h"
#include "devices/JackTransportClients.h"
#include "platform/audio/jack/JackBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"

namespace tb::test {
namespace {

using platform::audio::TransportMode;

QMenu* transportMenu(Mixer& mixer) {
    for (QAction* top : mixer.mainWindow()->menuBar()->actions())
        if (top->menu())
            for (QAction* action : top->menu()->actions())
                if (action->text() == "JACK Transport") return action->menu();
    return nullptr;
}

// The choices as the menu shows them when it opens.
std::vector<QAction*> choices(QMenu& menu) {
    Q_EMIT menu.aboutToShow();
    std::vector<QAction*> items;
    for (QAction* action : menu.actions()) items.push_back(action);
    return items;
}

class JackTransportMenuTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        QSettings(QStringLiteral("Tonebench"), QStringLiteral("Tonebench")).remove(QStringLiteral("jackTransport"));
        ASSERT_TRUE(testing::jackTransport("stop"));
        ASSERT_TRUE(testing::jackTransport("locate 0"));
    }
    void TearDown() override {
        AppTest::TearDown();
        testing::jackTransport("stop");
    }
    // The program as it runs on a machine with JACK: its output is the server's.
    void launchOnJack() {
        system = platform::audio::createSystemDeviceLayer(&jack);
        mixer = start(clock.now(), Host{.devices = *system, .registry = registry, .clock = clock,
                                        .microphone = microphone, .transport = jack});
        ASSERT_TRUE(mixer);
        mixer->announce = [this](const std::string& line) { lines.push_back(line); };
        ASSERT_TRUE(runUntil([&] { return !lines.empty() && rack().output && rack().engine->rendered() > 0; }));
        ASSERT_EQ(rack().output->uid, "jack:system");
    }
    views::StripView& master() { return *mixer->strips[engine::masterStrip]; }

    platform::audio::JackBackend* jack = nullptr;
    std::unique_ptr<platform::audio::SystemDeviceLayer> system;  // outlives the Mixer
};

TEST_F(JackTransportMenuTest, WithAnOutputOtherThanJackTheChoicesAreDisabled) {
    launch();
    QMenu* menu = transportMenu(*mixer);
    ASSERT_TRUE(menu);
    std::vector<QAction*> items = choices(*menu);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]->text(), "Off");
    EXPECT_EQ(items[1]->text(), "Follow");
    EXPECT_EQ(items[2]->text(), "Lead");
    for (QAction* item : items) EXPECT_FALSE(item->isEnabled());
    EXPECT_TRUE(items[0]->isChecked());
    items[1]->trigger();
    EXPECT_EQ(rack().engine->jackTransport(), TransportMode::off);
}

TEST_F(JackTransportMenuTest, FollowShowsJacksTempoPlaysJacksTransportAndFallsBackWhenTheMasterGoes) {
    testing::TimebaseMaster timebase(133);
    ASSERT_TRUE(timebase.open());
    launchOnJack();
    QMenu* menu = transportMenu(*mixer);
    ASSERT_TRUE(menu);
    std::vector<QAction*> items = choices(*menu);
    for (QAction* item : items) EXPECT_TRUE(item->isEnabled());
    items[1]->trigger();
    EXPECT_EQ(rack().engine->jackTransport(), TransportMode::follow);
    EXPECT_EQ(QSettings(QStringLiteral("Tonebench"), QStringLiteral("Tonebench")).value("jackTransport").toString(),
              "follow");
    EXPECT_TRUE(choices(*menu)[1]->isChecked());

    // The stepper shows JACK's tempo and cannot be changed.
    EXPECT_TRUE(runUntil([&] { return master().tempo()->doubleValue() == 133; }));
    EXPECT_FALSE(master().tempo()->isEnabled());
    master().tempo()->step(1);
    EXPECT_EQ(master().tempo()->doubleValue(), 133);

    // Play starts JACK's transport, and the button follows it.
    testing::TransportProbe probe;
    ASSERT_TRUE(probe.open());
    mixer->toggleTransport();
    EXPECT_TRUE(runUntil([&] { return probe.reading().rolling; }));
    EXPECT_TRUE(runUntil([&] { return master().testButton()->title() == "\u25a0  Stop"; }));

    timebase.close();
    EXPECT_TRUE(runUntil([&] { return rack().message == "No timebase master on JACK \u00B7 keeping 133 BPM"; }));
    EXPECT_TRUE(rack().engine->moving());

    // Back to the rack's own transport: it plays on at the tempo it had.
    choices(*menu)[0]->trigger();
    EXPECT_EQ(rack().engine->jackTransport(), TransportMode::off);
    EXPECT_TRUE(master().tempo()->isEnabled());
    EXPECT_EQ(rack().engine->tempo(), 133);
    runFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(rack().engine->moving());
    EXPECT_EQ(master().testButton()->title(), "\u25a0  Stop");
    mixer->toggleTransport();
    EXPECT_TRUE(runUntil([&] { return !rack().engine->moving(); }));
}

}  // namespace
}  // namespace tb::test
