/*
 * Drives the launched mixer through its widgets and explicit ticks, then checks the rack, the
 * engine and the views against each other. Peaks written into the engine's graph reach the meters
 * by way of a tick, while clicks on strips change the rack or the engine directly. The rack's
 * revision serves as the witness of whether an action counted as a change. Reloading plug-ins
 * spans many turns of the event loop, so that test advances the fixture's clock until the session
 * work ends.
 */
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>

#include "app/AppFixture.h"
#include "views/Colors.h"

namespace tb::test {
namespace {

class MixerTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        launch();
    }
    // The strip after the four tracks; its test and mute buttons act as the transport in these
    // tests.
    views::StripView& master() { return *mixer->strips[4]; }
};

TEST_F(MixerTest, TheTickPollsTheMetersUnlessTheEngineIsSilent) {
    auto& strips = rack().engine->graph().strips;
    // Peaks are linear. 1.0 is 0 dB, which lies 60 dB up a 66 dB scale from -60 to +6, hence
    // 60/66; 2.0 is about +6.02 dB, past the top, and is held at 1.0.
    strips[1].peaks[0].store(1.0f);
    strips[3].peaks[1].store(2.0f);
    mixer->tick();
    EXPECT_NEAR(mixer->strips[1]->meter()->levels()[0], 60.0 / 66.0, 1e-6);
    EXPECT_EQ(mixer->strips[3]->meter()->levels()[1], 1.0);
    // Reading a peak also clears it, so the next tick sees only what arrived since.
    EXPECT_EQ(strips[1].peaks[0].load(), 0.0f);

    rack().engine->setSilent(true);
    strips[2].peaks[0].store(1.0f);
    mixer->tick();
    EXPECT_EQ(mixer->strips[2]->meter()->levels()[0], 0.0);
    // A silent engine's peaks are left untouched: the value is neither shown nor cleared.
    EXPECT_EQ(strips[2].peaks[0].load(), 1.0f);
}

// The tick watches nothing while no plug-in, input or take can move a meter or the
// status line; it rests then, and any change of the rack sets it going again.
TEST_F(MixerTest, TheTickRestsOnceNothingCanMoveAndGoesOnWithTheNextChange) {
    mixer->tick();
    EXPECT_FALSE(mixer->ticking()) << "nothing loaded, every bar down";
    mixer->focusTrack(1);
    EXPECT_TRUE(mixer->ticking());

    // A standing bar falls all the way first: 0 dBFS takes 26 falls after the jump.
    rack().engine->graph().strips[2].peaks[0].store(1.0f);
    int ticks = 0;
    do {
        mixer->tick();
        // The limit of 100 makes a tick that never rests fail the count below instead of hanging
        // the test. The expected 27 is one tick for the jump and 26 for the falls.
        ++ticks;
    } while (mixer->ticking() && ticks < 100);
    EXPECT_EQ(ticks, 27);
    EXPECT_EQ(mixer->strips[2]->meter()->levels()[0], 0.0);

    // What can fail, sound, drop out or end at any block keeps it going.
    const std::function<void()> live[] = {
        [&] { ASSERT_TRUE(loads(1, "Gain")); },
        [&] {
            // The plug-in goes first, so that the input source alone has to keep the tick going.
            rack().assign(1, std::nullopt, std::nullopt);
            rack().sources[0] = Source{0, 1};
            mixer->refresh();
        },
    };
    for (const auto& makeLive : live) {
        makeLive();
        // Several ticks, because a single one could still be running on the change just made.
        for (int i = 0; i < 3; ++i) mixer->tick();
        EXPECT_TRUE(mixer->ticking());
    }
    rack().sources[0].reset();
    mixer->refresh();
    mixer->tick();
    EXPECT_FALSE(mixer->ticking());
}

TEST_F(MixerTest, PlayStopAndReturnToBarOne) {
    // Each of the four clicks below, two on the test button and two on the mute button, raises the
    // revision by one.
    const uint64_t revision = rack().revision;
    master().testButton()->click();
    // A run of 0 means stopped; any other value identifies one start, so a new value is how the
    // engine learns to begin again.
    const uint32_t first = rack().engine->run();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(master().testButton()->title(), QString::fromUtf16(u"\u25a0  Stop"));
    master().testButton()->click();
    EXPECT_EQ(rack().engine->run(), 0u);
    master().muteButton()->click();
    EXPECT_NE(rack().engine->run(), 0u);
    EXPECT_NE(rack().engine->run(), first);
    master().muteButton()->click();  // rewinding while running hands over a new value
    EXPECT_EQ(rack().engine->run(), mixer->runID);
    EXPECT_EQ(rack().revision, revision + 4);
}

TEST_F(MixerTest, FocusingMovesTheBorderAndFocusingAgainChangesNothing) {
    const uint64_t revision = rack().revision;
    mixer->strips[2]->heading()->click();
    EXPECT_EQ(rack().focus, 2);
    EXPECT_EQ(rack().revision, revision + 1);
    EXPECT_EQ(mixer->strips[2]->borderColor(), views::color::accent());
    EXPECT_EQ(mixer->strips[0]->borderColor(), QColor(48, 48, 54));
    // Planted directly, so the test sees whether the keys survive without playing a note.
    mixer->keys = {0};  // a held key is released only when the focus moves
    mixer->focusTrack(2);
    EXPECT_EQ(rack().revision, revision + 1);
    EXPECT_EQ(mixer->keys.size(), 1u);
    mixer->focusTrack(3);
    EXPECT_TRUE(mixer->keys.empty());
    // The master strip cannot take the focus, so it stays on the last track.
    mixer->strips[4]->heading()->click();
    EXPECT_EQ(rack().focus, 3);
}

TEST_F(MixerTest, PianoKeysTypedIntoATextFieldReachTheField) {
    QLineEdit field(&content());
    field.show();
    field.setFocus();
    // The events carry native scan codes as well as text, like presses from a real keyboard.
    QKeyEvent pressA(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0, "a");
    QKeyEvent pressB(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, 56, 0, 0, "b");
    QApplication::sendEvent(&field, &pressA);
    QApplication::sendEvent(&field, &pressB);
    EXPECT_EQ(field.text(), "ab");
    EXPECT_TRUE(mixer->keys.empty());
}

// "Plug-in Isolation ›": the choices show the rack's, a choice is kept in the settings
// and reloads the plug-ins with their states, and TONEBENCH_IN_PROCESS holds the
// choice for the run.
TEST_F(MixerTest, ThePlugInIsolationMenuKeepsItsChoiceAndReloadsThePlugIns) {
    ASSERT_TRUE(loads(1, "Delay"));
    // Only the address of this instance is used after the reload, to tell the new one from it.
    platform::Unit& delay = *rack().slots[1]->instance;
    const uint32_t id = delay.parameters().front().id;
    delay.setParameter(id, delay.parameters().front().maximum);
    const float value = delay.parameter(id);

    QMenu* choices = nullptr;
    for (QAction* action : mixer->mainWindow()->menuBar()->actions().front()->menu()->actions())
        if (action->menu() && action->text() == "Plug-in Isolation") choices = action->menu();
    ASSERT_NE(choices, nullptr);
    // Falls back to the first action after recording the failure, so the caller still gets a valid
    // reference.
    auto item = [&](const char* title) -> QAction& {
        for (QAction* a : choices->actions())
            if (a->text() == title) return *a;
        ADD_FAILURE() << title << " is not offered";
        return *choices->actions().front();
    };
    // Emitted by hand because the menu is never opened; the check marks and enabled states are
    // brought up to date on this signal.
    Q_EMIT choices->aboutToShow();
    EXPECT_EQ(choices->actions().size(), 3);
    EXPECT_TRUE(item("One Process per Strip").isChecked());

    item("One Process per Plug-in").trigger();
    // The reload needs both the event loop and the fixture's clock. Each turn gives it 5 ms of
    // that clock, so it has at most 20 seconds of it to finish.
    for (int i = 0; i < 4000 && mixer->sessionRunning(); ++i) {
        clock.advance(std::chrono::milliseconds(5));
        runFor(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(mixer->sessionRunning());
    EXPECT_EQ(rack().message, "Plug-ins reloaded \u00B7 One Process per Plug-in");
    EXPECT_EQ(rack().isolation, Isolation::perPlugin);
    EXPECT_EQ(QSettings(QStringLiteral("Tonebench"), QStringLiteral("Tonebench")).value("isolation"), "plugin");
    ASSERT_TRUE(rack().slots[1]->instance);
    EXPECT_NE(rack().slots[1]->instance.get(), &delay) << "reloaded";
    EXPECT_EQ(rack().slots[1]->instance->parameter(id), value) << "with its state";
    Q_EMIT choices->aboutToShow();
    EXPECT_TRUE(item("One Process per Plug-in").isChecked());

    qputenv("TONEBENCH_IN_PROCESS", "1");
    Q_EMIT choices->aboutToShow();
    EXPECT_FALSE(item("In Process").isEnabled());
    // The rack is at one process per plug-in, so this would be a real change and start a reload if
    // the environment did not hold the choice.
    mixer->chooseIsolation(Isolation::perStrip);
    EXPECT_FALSE(mixer->sessionRunning()) << "the environment decides for this run";
    // The variable belongs to the whole test process and would otherwise carry over into later
    // tests.
    qunsetenv("TONEBENCH_IN_PROCESS");
}

}  // namespace
}  // namespace tb::test
