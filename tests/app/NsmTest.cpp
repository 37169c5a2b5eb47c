// The running application under a scripted session manager, over loopback UDP, on
// scripted devices and built-in units: what it tells the manager, what it does when
// asked, and that it hears the manager alone.
#include <QDir>
#include <QMainWindow>
#include <QMenuBar>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/AppFixture.h"
#include "session/NsmClient.h"
#include "session/Session.h"
#include "support/ScriptedNsm.h"

namespace tb::test {
namespace {

using namespace std::chrono_literals;

class NsmApp : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        beforeLaunch = [this](Mixer& m) {
            m.endEventLoop = [this] { ++ended; };
            m.askToSave = [this](const QString&) {
                ++asked;
                return SaveChoice::cancel;
            };
            auto client = std::make_unique<NsmClient>(nsm.url());
            // The announcement first, so that the manager knows where the client is.
            client->announce("Tonebench", ":dirty:optional-gui:", "tonebench", 1);
            ASSERT_TRUE(nsm.waitFor("/nsm/server/announce", 5s));
            m.joinSessionManager(std::move(client), {instance.toStdString(), "Tonebench", "nTEST"});
        };
    }
    std::optional<OscMessage> next(const std::string& path, std::chrono::milliseconds limit = 5s) {
        return nsm.waitFor(path, limit, [] { runFor(1ms); });
    }
    void moveFader(int32_t strip, double dB) {
        mixer->strips[size_t(strip)]->fader()->setDoubleValue(dB);
        mixer->strips[size_t(strip)]->applyLevel();
    }
    QStringList appMenu() {
        QStringList shown;
        for (QAction* item : mixer->mainWindow()->menuBar()->actions()[0]->menu()->actions())
            if (item->isVisible() && !item->isSeparator()) shown << item->text();
        return shown;
    }

    ScriptedNsm nsm;
    QTemporaryDir dir;
    QString instance = dir.filePath("song/Tonebench.nTEST");
    QString file = instance + "/rack.json";
    int ended = 0, asked = 0;
};

TEST_F(NsmApp, TheManagerOpensSavesAndHearsOfUnsavedChanges) {
    launch();
    const auto opened = next("/reply");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->text(0), "/nsm/client/open");
    EXPECT_TRUE(QDir(instance).exists()) << "the instance path is the session's folder";
    EXPECT_EQ(mixer->recordingsFolder, instance);
    EXPECT_TRUE(next("/nsm/client/is_clean"));

    moveFader(1, -6);
    EXPECT_TRUE(next("/nsm/client/is_dirty"));
    nsm.send("/nsm/client/save");
    EXPECT_TRUE(next("/nsm/client/is_clean"));
    const auto saved = next("/reply");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->text(0), "/nsm/client/save");
    EXPECT_EQ(saved->text(1), "Saved rack.json");
    EXPECT_EQ(readSession(file.toStdString()).levels[1].db, -6);
    EXPECT_EQ(mixer->mainWindow()->windowTitle(), "Tonebench · rack");

    // The manager keeps the files: only "Save" of the session items is left.
    EXPECT_FALSE(appMenu().contains("Open…"));
    EXPECT_FALSE(appMenu().contains("Open Recent"));
    EXPECT_FALSE(appMenu().contains("Save As…"));
    EXPECT_TRUE(appMenu().contains("Save"));
    EXPECT_FALSE(mixer->controlRows[1][0]->isEnabled());

    // A save the disk refuses is an error for the manager, with the status text.
    QFile(file).remove();
    QDir().rmdir(instance);
    QFile blocker(instance);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    nsm.send("/nsm/client/save");
    const auto refused = next("/error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(0), "/nsm/client/save");
    EXPECT_EQ(refused->number(1), NsmClient::generalError);
    EXPECT_EQ(QString::fromStdString(refused->text(2)), rack().message);
}

TEST_F(NsmApp, TheWindowShowsAndHidesForTheManagerAndQuittingAsksNothing) {
    launch();
    EXPECT_TRUE(next("/nsm/client/gui_is_shown"));
    nsm.send("/nsm/client/hide_optional_gui");
    EXPECT_TRUE(next("/nsm/client/gui_is_hidden"));
    EXPECT_FALSE(mixer->mainWindow()->isVisible());
    nsm.send("/nsm/client/show_optional_gui");
    EXPECT_TRUE(next("/nsm/client/gui_is_shown"));
    EXPECT_TRUE(mixer->mainWindow()->isVisible());

    // Closing the window hides it: the manager can show it again.
    mixer->mainWindow()->close();
    EXPECT_TRUE(next("/nsm/client/gui_is_hidden"));
    EXPECT_EQ(ended, 0);

    moveFader(0, -3);
    mixer->quitAsking();
    ASSERT_TRUE(runUntil([&] { return ended > 0; }));
    EXPECT_EQ(asked, 0) << "the manager decides about unsaved changes";
}

TEST_F(NsmApp, OnlyTheManagerIsHeard) {
    launch();
    ASSERT_TRUE(next("/reply"));
    moveFader(2, -9);
    nsm.send("/nsm/client/save", {}, true);
    nsm.send("/nsm/client/hide_optional_gui", {}, true);
    nsm.send("/nsm/client/open", {dir.filePath("elsewhere").toStdString(), "x", "nX"}, true);
    EXPECT_FALSE(next("/reply", 500ms));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_TRUE(mixer->mainWindow()->isVisible());
    EXPECT_FALSE(QDir(dir.filePath("elsewhere")).exists());
}

TEST_F(NsmApp, AnExistingSessionIsOpenedAndOneThatFailsIsNeverSavedOver) {
    // A session whose output is not connected: the manager hears why, and "Save" has
    // no file to overwrite.
    QDir().mkpath(instance);
    Session session;
    session.units.resize(19);
    session.levels.resize(5);
    session.sources.resize(4);
    session.output = "gone";
    writeSession(session, file.toStdString());
    const std::string before = encodeSession(readSession(file.toStdString()));
    launch();
    const auto refused = next("/error", 10s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(0), "/nsm/client/open");
    EXPECT_EQ(refused->number(1), NsmClient::badProject);
    EXPECT_EQ(refused->text(2), "Session output or channel pair unavailable");
    nsm.send("/nsm/client/save");
    EXPECT_TRUE(next("/error"));
    EXPECT_EQ(encodeSession(readSession(file.toStdString())), before);
}

}  // namespace
}  // namespace tb::test
