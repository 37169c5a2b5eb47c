// "Save", the title's mark of unsaved changes, asking before they are lost, and
// "Open Recent ›", in the running application on scripted devices and built-in units.
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSlider>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/AppFixture.h"
#include "rack/Presets.h"
#include "session/Session.h"
#include "views/EditorWindow.h"
#include "views/GenericEditor.h"

namespace tb::test {
namespace {

// Runs the application with its dialogs replaced by hooks, then checks the title, the files and
// the recent list after saving, opening and quitting. A test sets answer and choice first,
// triggers an action, and reads back panels, asked and ended to see which dialogs and exits the
// action reached. Saves and opens run as a task that finish() waits for, so files are read only
// after it. The hooks belong to the mixer, so start() installs them again after each launch.
class SaveApp : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // The recent list is kept in the settings, outside the temporary folder, so entries from
        // an earlier test would otherwise show up in this one.
        QSettings(QStringLiteral("Tonebench"), QStringLiteral("Tonebench")).remove(QStringLiteral("recentSessions"));
        layer.add(outputDevice(3, "card", "Card", 4));
        start();
    }

    void start() {
        launch();
        // Both panels add to the same counter and return the same answer, so a test resets panels
        // or answer when it needs to tell a save from an open.
        mixer->savePanel = [this](const SavePanel&) {
            ++panels;
            return answer;
        };
        mixer->openPanel = [this](const OpenPanel&) {
            ++panels;
            return answer;
        };
        mixer->askToSave = [this](const QString& name) {
            asked << name;
            return choice;
        };
        // Counts the request to quit instead of ending the loop, so the test can go on to inspect
        // the rack and window.
        mixer->endEventLoop = [this] { ++ended; };
    }

    // The title once its mark has caught up with the rack.
    QString title() {
        runFor(std::chrono::milliseconds(300));
        return mixer->mainWindow()->windowTitle();
    }
    QString file(const QString& name) const { return dir.filePath(name); }
    // Returns at once when no task is running, as after a cancelled panel. ASSERT_TRUE here leaves
    // only this helper, not the calling test.
    void finish() { ASSERT_TRUE(runUntil([&] { return !mixer->sessionTask; })); }
    void saveAs(const QString& path) {
        answer = path;
        mixer->saveSession();
        finish();
    }
    void save() {
        mixer->saveToSessionFile();
        finish();
    }
    void moveFader(int32_t strip, double dB) {
        mixer->strips[size_t(strip)]->fader()->setDoubleValue(dB);
        mixer->strips[size_t(strip)]->applyLevel();
    }
    // Reads the file afresh, so a check shows what was written and not what the rack currently
    // holds.
    Session onDisk(const QString& path) { return readSession(path.toStdString()); }
    QMenu* appMenu() { return mixer->mainWindow()->menuBar()->actions()[0]->menu(); }
    QAction* appItem(const QString& text) {
        for (QAction* item : appMenu()->actions())
            if (item->text() == text) return item;
        ADD_FAILURE() << "no item " << text.toStdString();
        return nullptr;
    }
    // "Open Recent ›" as it shows when opened.
    QStringList recentItems() {
        QMenu* recent = appItem("Open Recent")->menu();
        // The menu is never really shown, so the signal is emitted by hand for its entries to be
        // brought up to date first.
        Q_EMIT recent->aboutToShow();
        QStringList titles;
        for (QAction* item : recent->actions()) titles << (item->isSeparator() ? QStringLiteral("-") : item->text());
        return titles;
    }
    void chooseRecent(const QString& text) {
        QMenu* recent = appItem("Open Recent")->menu();
        Q_EMIT recent->aboutToShow();
        // Returns at the first match, so one entry is triggered at most and the loop does not
        // touch the items again after the menu may have changed.
        for (QAction* item : recent->actions())
            if (item->text() == text) return item->trigger();
        ADD_FAILURE() << "no recent item " << text.toStdString();
    }

    QTemporaryDir dir;
    // Empty stands for a cancelled panel.
    std::optional<QString> answer;
    int panels = 0;
    QStringList asked;
    SaveChoice choice = SaveChoice::cancel;
    int ended = 0;
};

TEST_F(SaveApp, SaveWritesTheCurrentFileWithoutAskingAndTheTitleMarksWhatIsUnsaved) {
    EXPECT_EQ(title(), "Tonebench");
    moveFader(0, -6);
    EXPECT_EQ(title(), "Tonebench *");

    // Without a file of its own, Save asks where, as Save As does.
    answer = file("song.json");
    save();
    EXPECT_EQ(panels, 1);
    EXPECT_EQ(title(), "Tonebench · song");
    EXPECT_EQ(rack().message, "Saved song.json");

    moveFader(0, -12);
    EXPECT_EQ(title(), "Tonebench · song *");
    // A different path is offered on purpose: if Save opened the panel again, both the count and a
    // stray elsewhere.json would show it.
    answer = file("elsewhere.json");
    save();
    EXPECT_EQ(panels, 1) << "Save asked again";
    EXPECT_FALSE(QFile::exists(file("elsewhere.json")));
    EXPECT_EQ(title(), "Tonebench · song");
    EXPECT_EQ(onDisk(file("song.json")).levels[0].db, -12);

    // The bottom row's Save and Ctrl+S do the same.
    mixer->strips[1]->toggleMute();
    EXPECT_EQ(mixer->controlRows[1][1]->title(), "Save");
    mixer->controlRows[1][1]->activate();
    finish();
    EXPECT_TRUE(onDisk(file("song.json")).levels[1].mute);
    EXPECT_EQ(appItem("Save")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
    EXPECT_EQ(title(), "Tonebench · song");

    // A save that fails keeps the mark: the changes are not in the file.
    moveFader(2, -3);
    QFile::remove(file("song.json"));
    // A folder now stands at the session's path, so the file cannot be written there.
    ASSERT_TRUE(QDir(dir.path()).mkdir("song.json"));
    save();
    EXPECT_NE(rack().message, "Saved song.json");
    EXPECT_EQ(title(), "Tonebench · song *");
}

// Each change starts from a saved rack with no mark and is followed by a save, so a mark can come
// only from the change under test. The cases share one rack and run in order.
TEST_F(SaveApp, EveryChangeTheSessionHoldsMarksItAndNothingElseDoes) {
    ASSERT_TRUE(loads(1, "Gain"));
    saveAs(file("song.json"));
    mixer->openEditor(1);
    ASSERT_TRUE(runUntil([&] { return rack().slots[1]->editor != nullptr; }));
    auto& window = static_cast<views::SlotEditorWindow&>(*rack().slots[1]->editor).window();
    ASSERT_NE(window.genericEditor(), nullptr);
    ASSERT_GT(window.genericEditor()->count(), 0u);
    const auto parameter = rack().slots[1]->instance->parameters().front();

    struct Case {
        const char* what;
        std::function<void()> change;
        bool marks;
    };
    const Case cases[] = {
        {"a fader", [&] { moveFader(3, -20); }, true},
        {"the tempo", [&] {
             mixer->strips[4]->tempo()->setDoubleValue(133);
             mixer->strips[4]->changeTempo();
         }, true},
        {"a mute", [&] { mixer->strips[0]->toggleMute(); }, true},
        {"a test sequence", [&] { mixer->strips[2]->toggleSequence(); }, true},
        {"the piano", [&] {
             std::unique_ptr<QMenu> menu = mixer->pianoMenu();
             menu->actions()[0]->menu()->actions()[2]->trigger();
         }, true},
        {"the focus", [&] { mixer->focusTrack(2); }, true},
        {"a slot", [&] { ASSERT_TRUE(loads(5, "Reverb")); }, true},
        {"the routing", [&] { mixer->outputMenu()->actions().back()->trigger(); }, true},
        {"the plug-in's editor", [&] { window.genericEditor()->slider(0)->setValue(views::GenericEditor::sliderSteps / 3); }, true},
        {"saving a preset, whose name the slot keeps", [&] {
             mixer->presets->save(1, "Marked");
             ASSERT_TRUE(runUntil([&] { return mixer->presets->idle(); }));
             ASSERT_EQ(rack().slots[1]->preset, "Marked") << rack().message.toStdString();
         }, true},
        {"the plug-in itself", [&] {
             // Set on the instance itself, without going through the editor or a strip, so the
             // test waits until the mixer notices the change.
             rack().slots[1]->instance->setParameter(parameter.id, parameter.minimum);
             ASSERT_TRUE(runUntil([&] { return mixer->unsavedChanges(); }));
         }, true},
        {"the transport", [&] { mixer->toggleTransport(); }, false},
        {"a device poll that loses the output", [&] {
             layer.remove(rack().output->id);
             // Read before the poll starts; a larger value then shows that a scan finished after
             // the output was removed. The task is held in poll until that wait ends.
             const int64_t scans = mixer->deviceScan;
             auto poll = platform::spawn(mixer->pollDevices());
             ASSERT_TRUE(runUntil([&] { return mixer->deviceScan > scans; }));
             ASSERT_FALSE(rack().output);
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(mixer->unsavedChanges());
        c.change();
        EXPECT_EQ(mixer->unsavedChanges(), c.marks);
        EXPECT_EQ(title(), c.marks ? "Tonebench · song *" : "Tonebench · song");
        // Nothing was marked, so there is nothing to save, and the next case still starts clean.
        if (!c.marks) continue;
        save();
        // Compares only the first five letters, so the file name and anything added after it do
        // not matter. The assertion stops the test if the save failed, as later cases need a clean
        // rack.
        ASSERT_EQ(rack().message.left(5), "Saved");
    }
}

TEST_F(SaveApp, QuittingWithUnsavedChangesAsksFirst) {
    struct Case {
        const char* what;
        SaveChoice choice;
        std::optional<QString> panel;  // where Save puts an untitled rack
        bool quits;
        bool written;
    };
    // Each case names its own file, so a file written by one cannot pass for another's. "Don't
    // Save" has a path ready too, which proves that the panel's answer goes unused.
    const Case cases[] = {
        {"Cancel", SaveChoice::cancel, file("a.json"), false, false},
        {"Don't Save", SaveChoice::dontSave, file("b.json"), true, false},
        {"Save", SaveChoice::save, file("c.json"), true, true},
        {"Save, then cancelling its panel", SaveChoice::save, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        moveFader(0, -7);
        choice = c.choice;
        answer = c.panel;
        asked.clear();
        appMenu()->actions()[0]->trigger();  // "Quit Tonebench"
        ASSERT_TRUE(runUntil([&] { return !mixer->sessionTask; }));
        // Gives a quit that follows the task time to arrive, so that ended being 0 means it was
        // refused and not merely late.
        runFor(std::chrono::milliseconds(20));
        // A rack without a file is asked about under the application's name, and once only.
        EXPECT_EQ(asked, QStringList{"Tonebench"});
        EXPECT_EQ(ended, c.quits ? 1 : 0);
        EXPECT_EQ(rack().terminating, c.quits);
        EXPECT_EQ(c.panel && QFile::exists(*c.panel), c.written);
        if (c.written) {
            EXPECT_EQ(onDisk(*c.panel).levels[0].db, -7);
        }
        if (!c.quits) {
            EXPECT_TRUE(mixer->mainWindow()->isVisible());
        }
        // The old mixer goes before start() launches a new one. Each case thus begins with an
        // untitled rack, and terminating from a finished quit does not carry over.
        mixer.reset();
        lines.clear();
        ended = 0;
        start();
    }

    // Closing the window asks too, about the file by its name; a clean rack quits at once.
    saveAs(file("song.json"));
    moveFader(0, -1);
    asked.clear();
    choice = SaveChoice::cancel;
    mixer->mainWindow()->close();
    // Waits for the question itself, since closing the window may not ask within the call.
    ASSERT_TRUE(runUntil([&] { return !asked.isEmpty(); }));
    EXPECT_EQ(asked, QStringList{"song.json"});
    EXPECT_TRUE(mixer->mainWindow()->isVisible());
    EXPECT_EQ(ended, 0);
    save();
    asked.clear();
    mixer->mainWindow()->close();
    ASSERT_TRUE(runUntil([&] { return ended == 1; }));
    EXPECT_TRUE(asked.isEmpty());
}

TEST_F(SaveApp, OpeningAnotherSessionAsksFirstAndSavesWhereTheRackCameFrom) {
    moveFader(0, -4);
    // The two files differ in fader 0, -4 dB in other.json and -8 dB in song.json, so the level
    // shows which session is loaded.
    saveAs(file("other.json"));
    moveFader(0, -8);
    saveAs(file("song.json"));

    // Cancel: no open panel, the changes stay.
    moveFader(0, -16);
    choice = SaveChoice::cancel;
    panels = 0;
    answer = file("other.json");
    mixer->openSession();
    EXPECT_EQ(panels, 0);
    EXPECT_EQ(title(), "Tonebench · song *");

    // Save: into song.json, then the open panel, then the other session.
    choice = SaveChoice::save;
    mixer->openSession();
    finish();
    EXPECT_EQ(onDisk(file("song.json")).levels[0].db, -16);
    // One panel is the open panel alone: song.json is already the rack's file, so saving it needs
    // none.
    EXPECT_EQ(panels, 1);
    EXPECT_EQ(title(), "Tonebench · other");
    EXPECT_EQ(mixer->strips[0]->fader()->doubleValue(), -4);

    // Don't Save: a recent session opens over the changes, which are lost.
    moveFader(0, -30);
    choice = SaveChoice::dontSave;
    chooseRecent("song.json");
    finish();
    EXPECT_EQ(title(), "Tonebench · song");
    // -16 is what the Save step wrote to song.json; the discarded -30 appears neither here nor in
    // other.json, which still holds -4.
    EXPECT_EQ(mixer->strips[0]->fader()->doubleValue(), -16);
    EXPECT_EQ(onDisk(file("other.json")).levels[0].db, -4);
    // One question for each of Cancel, Save and Don't Save.
    EXPECT_EQ(asked.size(), 3);
}

TEST_F(SaveApp, OpenRecentHoldsTheLastTenNewestFirstAndDropsWhatIsGone) {
    EXPECT_EQ(recentItems(), QStringList{"Clear Menu"});
    EXPECT_FALSE(appItem("Open Recent")->menu()->actions().back()->isEnabled());
    // Eleven saves, take0 to take10, are one more than the list holds, so take0 falls out. Saving
    // take3 again moves it ahead of take10 without pushing out take1.
    for (int i = 0; i < 11; ++i) saveAs(file(QStringLiteral("take%1.json").arg(i)));
    saveAs(file("take3.json"));  // again: it moves to the top, once
    QStringList expected{"take3.json", "take10.json", "take9.json", "take8.json", "take7.json",
                         "take6.json", "take5.json", "take4.json", "take2.json", "take1.json", "-", "Clear Menu"};
    EXPECT_EQ(recentItems(), expected);
    // The list keeps whole paths, while the menu shows just the file names.
    EXPECT_EQ(mixer->recentSessions().front(), file("take3.json"));

    // Opened ones count too.
    answer = file("take1.json");
    mixer->openSession();
    finish();
    EXPECT_EQ(recentItems().front(), "take1.json");

    // A file that has gone is dropped when chosen, and the rack stays.
    ASSERT_TRUE(QFile::remove(file("take9.json")));
    chooseRecent("take9.json");
    EXPECT_EQ(rack().message, "Cannot find take9.json · removed from Open Recent");
    EXPECT_FALSE(recentItems().contains("take9.json"));
    // The missing file was chosen while take1 was open, and the title shows that it still is.
    EXPECT_EQ(title(), "Tonebench · take1");

    chooseRecent("Clear Menu");
    EXPECT_EQ(recentItems(), QStringList{"Clear Menu"});
}

}  // namespace
}  // namespace tb::test
