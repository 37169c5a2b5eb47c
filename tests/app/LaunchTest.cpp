/*
 * Runs the whole window over scripted devices and compares it with expected values: geometry,
 * titles, menus, the ready line, the saved frame and the meters. launch() brings a mixer up to
 * where it can be used; tests that look at the start itself call start(), and those waiting for
 * the ready line set announce before the loop turns. Resetting the mixer and starting another
 * plays a second run of the program, with lines cleared in between so that the wait is for the new
 * run's line.
 */
#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "app/AppFixture.h"
#include "catalog/Catalog.h"
#include "views/Meter.h"
#include "views/StripView.h"
#include "views/ActionItem.h"
#include "views/Screenshots.h"

namespace tb::test {
namespace {

// Qt's frame of a bottom-left-origin rectangle in the 558-point-high content view.
QRect frame(int x, int y, int w, int h, int height = 558) { return QRect(x, height - y - h, w, h); }

TEST_F(AppTest, LaysOutTheWindowAtItsInitialSize) {
    launch();
    EXPECT_EQ(content().size(), QSize(760, 558));
    EXPECT_EQ(content().minimumSize(), QSize(660, 510));
    EXPECT_EQ(mixer->mainWindow()->windowTitle(), "Tonebench");
    // The session row has "Save" beside "Save As…".
    const std::vector<std::pair<int, int>> places[2] = {
        {{8, 218}, {232, 145}, {383, 145}, {534, 218}},
        {{8, 144}, {158, 108}, {272, 108}, {386, 144}, {536, 216}}};
    // Each pair is an x and a width. Row 0 sits 526 above the bottom edge and row 1 28 lower, at
    // 498, so in Qt's downward coordinates their tops are 558 - 526 - 26 = 6 and 34.
    for (int r = 0; r < 2; ++r) {
        ASSERT_EQ(mixer->controlRows[r].size(), places[r].size());
        for (size_t j = 0; j < places[r].size(); ++j)
            EXPECT_EQ(mixer->controlRows[r][j]->geometry(),
                      frame(places[r][j].first, 526 - 28 * r, places[r][j].second, 26))
                << r << j;
    }
    ASSERT_EQ(mixer->strips.size(), 5u);
    // Strips are 144 wide with gaps of 6. Strip 4 starts at 608 and ends at 752, which leaves the
    // same margin of 8 as on the left.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(mixer->strips[i]->geometry(), frame(8 + 150 * i, 26, 144, 466)) << i;
    EXPECT_EQ(mixer->statusLine->geometry(), frame(11, 4, 738, 17));

    // A fifth button in a row is left where it is.
    auto* extra = new views::Button("Extra");
    // Row 0 has places for four controls, so this one has none; the odd geometry shows that
    // layoutWindow() passes over it.
    mixer->addControl(extra, 0, [] {});
    extra->setGeometry(1, 2, 3, 4);
    mixer->layoutWindow();
    EXPECT_EQ(extra->geometry(), QRect(1, 2, 3, 4));
}

TEST_F(AppTest, LaysOutTheWindowAtItsMinimumSize) {
    launch();
    QMainWindow& window = *mixer->mainWindow();
    // Qt holds a resize to the minimum size. The strips take up the loss: 100 less width makes
    // their step 130 instead of 150, and 48 less height makes them 418 high instead of 466.
    window.resize(100, 100);
    EXPECT_EQ(content().size(), QSize(660, 510));
    for (auto* strip : mixer->strips) EXPECT_EQ(strip->size(), QSize(124, 418));
    EXPECT_EQ(mixer->strips[4]->x(), 8 + 4 * 130);
}

TEST_F(AppTest, TitlesTheControlsAndShowsTheRackMessage) {
    launch();
    const QStringList titles[2] = {{"C4   ·   Vel 96   ·   Ch 1", "Sustain", "Panic", "MIDI Off"},
                                   {"Open…", "Save", "Save As…", "Audio Setup", "Record WAV"}};
    for (int r = 0; r < 2; ++r) {
        QStringList shown;
        for (auto* button : mixer->controlRows[r]) shown << button->title();
        EXPECT_EQ(shown, titles[r]);
    }
    EXPECT_EQ(mixer->pianoButton->toolTip(), "QWERTZ · A W S E D F T G Z H U J K");
    EXPECT_EQ(mixer->statusLine->text(), "Speakers · 48000 Hz");
    EXPECT_EQ(mixer->statusLine->toolTip(), mixer->statusLine->text());

    // These fields are set directly, so the window shows them only after refresh(). The last
    // number of piano is a channel counted from zero: 9 appears as Ch 10.
    mixer->pedal = true;
    mixer->piano = {2, 100, 9};
    mixer->checkingRecording = true;
    rack().message = "Something else";
    mixer->refresh();
    EXPECT_EQ(mixer->sustain->title(), "Sustain On");
    EXPECT_EQ(mixer->pianoButton->title(), "C2   ·   Vel 100   ·   Ch 10");
    EXPECT_FALSE(mixer->record->isEnabled());
    EXPECT_EQ(mixer->statusLine->text(), "Something else");

    // The rack's own changes reach the window through its changed callback.
    rack().message = "From the rack";
    rack().changed();
    EXPECT_EQ(mixer->statusLine->text(), "From the rack");
}

TEST_F(AppTest, BuildsTheMainMenu) {
    launch();
    QList<QAction*> menus = mixer->mainWindow()->menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(menus[0]->text(), "Tonebench");
    EXPECT_EQ(menus[1]->text(), "Edit");
    QAction* quit = menus[0]->menu()->actions().at(0);
    EXPECT_EQ(quit->text(), "Quit Tonebench");
    EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    const QList<QAction*> appItems = menus[0]->menu()->actions();
    const std::pair<QString, QKeySequence> sessionItems[] = {
        {"Open…", QKeySequence(Qt::CTRL | Qt::Key_O)},
        {"Open Recent", QKeySequence()},
        {"Save", QKeySequence(Qt::CTRL | Qt::Key_S)},
        {"Save As…", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)}};
    // Quit is item 0, so the session items start at 1. Open Recent has a submenu in place of a
    // shortcut, hence its empty key sequence.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(appItems.at(i + 1)->text(), sessionItems[i].first);
        EXPECT_EQ(appItems.at(i + 1)->shortcut(), sessionItems[i].second);
    }
    EXPECT_TRUE(appItems.at(2)->menu());
    QStringList edit;
    for (QAction* item : menus[1]->menu()->actions()) edit << item->text();
    EXPECT_EQ(edit, QStringList({"Cut", "Copy", "Paste", "Select All"}));

    // The editing items act on the widget with the keyboard focus.
    QLineEdit field(&content());
    field.setText("tape echo");
    field.show();
    mixer->mainWindow()->activateWindow();
    field.setFocus();
    // Activation and focus arrive through the event loop, and the menu items would miss the field
    // if triggered before.
    ASSERT_TRUE(runUntil([&] { return QApplication::focusWidget() == &field; }));
    QList<QAction*> items = menus[1]->menu()->actions();
    // Select All and Cut empty the field into the clipboard; two pastes then put the text in
    // twice, as the cursor stays behind what was pasted.
    items[3]->trigger();
    items[0]->trigger();
    EXPECT_EQ(field.text(), "");
    items[2]->trigger();
    items[2]->trigger();
    EXPECT_EQ(field.text(), "tape echotape echo");
}

TEST_F(AppTest, QuitReachesTheApplicationFromAnyOfItsWindows) {
    launch();
    auto* quit = static_cast<views::ActionItem*>(mixer->mainWindow()->menuBar()->actions()[0]->menu()->actions()[0]);
    bool quitting = false;
    // Takes the place of the item's own action, so that the test sees the shortcut arrive without
    // quitting.
    quit->performAction = [&] { quitting = true; };
    // Another top-level window of the program, such as a plug-in editor, has the keyboard.
    QWidget editor;
    editor.resize(200, 100);
    editor.show();
    editor.activateWindow();
    ASSERT_TRUE(runUntil([&] { return QApplication::activeWindow() == &editor; }));
    QTest::keyClick(&editor, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(quitting);
}

TEST_F(AppTest, PrintsTheReadyLineOnceAfterTheCatalogAndTheFirstRoute) {
    mixer = start(clock.now(), host());
    bool handedOverAndRouted = false;
    mixer->announce = [&](const std::string& line) {
        // Taken inside the callback, because the state after the wait would not tell what held
        // when the line was printed.
        handedOverAndRouted = mixer->catalogReady && rack().output && rack().running;
        lines.push_back(line);
    };
    ASSERT_TRUE(runUntil([&] { return !lines.empty(); }));
    EXPECT_TRUE(handedOverAndRouted);
    platform::Registry fresh{{platform::builtin::provider()}};
    const size_t count = scanCatalog(fresh).size();
    ASSERT_GT(count, 0u);
    ASSERT_EQ(lines.size(), 1u);
    // The time varies, so only the start and the end are compared: rfind() at position 0 tests for
    // a prefix, and " seconds" with its newline is 9 characters.
    EXPECT_EQ(lines[0].rfind("Mixer ready: " + std::to_string(count) + " AUs in ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - 9), " seconds\n");
    EXPECT_TRUE(mixer->catalogReady);
    EXPECT_EQ(mixer->plugins.size(), count);
    ASSERT_TRUE(rack().output);
    EXPECT_EQ(rack().output->uid, "speakers");
    EXPECT_TRUE(rack().running);
    EXPECT_TRUE(mixer->devicePolling);
    EXPECT_FALSE(mixer->needsInitialRoute);
    ASSERT_TRUE(deliverPosted());
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(AppTest, AlertsAndGivesUpWhenTheEngineCannotBeCreated) {
    QString alert;
    // The alert is modal and keeps start() from returning. The timer has to be set beforehand so
    // that it fires inside the alert's own loop, reads the text and closes it.
    QTimer::singleShot(0, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            alert = box->text();
            box->accept();
        }
    });
    auto failing = [](size_t, size_t) -> void* { return nullptr; };
    EXPECT_EQ(start(clock.now(), host(), failing), nullptr);
    EXPECT_EQ(alert, "Insufficient memory for the audio mixer");
}

TEST_F(AppTest, RestoresTheWindowFrameOfTheLastRun) {
    launch();
    QMainWindow* window = mixer->mainWindow();
    window->setGeometry(QRect(QPoint(40, 50), window->size() + QSize(30, 20)));
    const QRect moved = window->geometry();
    mixer.reset();
    lines.clear();
    launch();
    EXPECT_EQ(mixer->mainWindow()->geometry(), moved);
}

TEST_F(AppTest, CentresASilentEngineAndNeverSavesItsFrame) {
    launch();
    QMainWindow* window = mixer->mainWindow();
    window->setGeometry(QRect(QPoint(40, 50), window->size()));
    mixer.reset();
    lines.clear();
    mixer = start(clock.now(), host());
    mixer->rack->engine->setSilent(true);
    mixer->announce = [this](const std::string& line) { lines.push_back(line); };
    ASSERT_TRUE(runUntil([&] { return !lines.empty(); }));
    QRect centred = mixer->mainWindow()->geometry();
    QRect screen = mixer->mainWindow()->screen()->availableGeometry();
    EXPECT_LE(std::abs(centred.center().x() - screen.center().x()), 4);
    EXPECT_LE(std::abs(centred.center().y() - screen.center().y()), 16);
    // If the silent run saved its frame, the next launch would come up at 7, 9 and not at the 40,
    // 50 of the first run.
    mixer->mainWindow()->move(7, 9);
    mixer.reset();
    lines.clear();
    launch();
    EXPECT_EQ(mixer->mainWindow()->geometry().topLeft(), QPoint(40, 50));
}

TEST_F(AppTest, TheMetersShowEachStripsPeaksAtTheNextTick) {
    launch();
    // Written straight into the engine's peaks, two channels each for track 0 and the master; the
    // meters take them over at tick().
    rack().engine->graph().strips[0].peaks[0].store(0.5f);
    rack().engine->graph().strips[0].peaks[1].store(0.3f);
    rack().engine->graph().strips[4].peaks[0].store(1.2f);
    rack().engine->graph().strips[4].peaks[1].store(0.9f);
    mixer->tick();
    const auto& track = mixer->strips[0]->meter()->levels();
    const auto& master = mixer->strips[4]->meter()->levels();
    EXPECT_FLOAT_EQ(track[0], views::Meter::levelOf(0.5f));
    EXPECT_FLOAT_EQ(track[1], views::Meter::levelOf(0.3f));
    EXPECT_TRUE(views::Meter::hot(master[0])) << "1.2 is above full scale";
    EXPECT_FALSE(views::Meter::hot(master[1]));
    EXPECT_EQ(mixer->strips[1]->meter()->levels()[0], views::Meter::levelOf(0));
    EXPECT_TRUE(saveScreenshot(*mixer->mainWindow(), "main.png"));
}

}  // namespace
}  // namespace tb::test
