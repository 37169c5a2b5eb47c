// The keyboard piano through real key events on the offscreen platform.
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>

#include "app/AppFixture.h"
#include "midi/ProbeUnit.h"

namespace tb::test {
namespace {

// A widget of the window that counts the key events reaching it.
class KeyCatcher : public QWidget {
public:
    using QWidget::QWidget;
    // Presses and releases share this one count. It is not reset between events; key() compares it
    // before and after each send.
    int seen = 0;

protected:
    // Neither handler calls QWidget's own, which would ignore the event. It stays accepted, so Qt
    // does not offer it to the parent widgets as well.
    void keyPressEvent(QKeyEvent*) override { ++seen; }
    void keyReleaseEvent(QKeyEvent*) override { ++seen; }
};

// X11 key codes of the piano's keys (ANSI labels).
constexpr uint32_t keyA = 38, keyW = 25, keyK = 45, keyZ = 29, keyB = 56;

// Launches the mixer with a ProbeUnit at the head of four tracks and plays the piano through
// events sent to a widget in its window. The tests rely on take() returning just the messages that
// came since the previous take().
class PianoTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        launch();
        for (int t = 0; t < 4; ++t) {
            probes[t] = std::make_shared<ProbeUnit>();
            // Track t starts at slot 4 * t, so the probes sit in slots 0, 4, 8 and 12. The
            // instance is set directly, with no plug-in load to wait for.
            rack().slots[size_t(4 * t)]->instance = probes[t];
        }
        catcher = new KeyCatcher(&content());
        // The piano leaves keys alone while another window is active, so without this step the
        // presses below would pass through to the catcher.
        QApplication::setActiveWindow(mixer->mainWindow());
        ASSERT_EQ(QApplication::activeWindow(), mixer->mainWindow());
    }

    // Sends one key event to a plain widget of the main window: true when the piano
    // swallowed it before the widget saw it.
    bool key(QEvent::Type type, uint32_t scanCode, Qt::KeyboardModifiers modifiers, bool repeat) {
        // Qt::Key_A and the empty text are the same for every key sent. Just the scan code tells
        // the keys apart, so the tests pass only if the piano goes by physical position.
        QKeyEvent event(type, Qt::Key_A, modifiers, scanCode, 0, 0, QString(), repeat);
        const int before = catcher->seen;
        QApplication::sendEvent(catcher, &event);
        return catcher->seen == before;
    }
    bool press(uint32_t scanCode, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool repeat = false) {
        return key(QEvent::KeyPress, scanCode, modifiers, repeat);
    }
    bool release(uint32_t scanCode, bool repeat = false) {
        return key(QEvent::KeyRelease, scanCode, Qt::NoModifier, repeat);
    }
    // Builds the menu afresh and triggers the first item that matches, e.g. "16" under "Channel".
    // FAIL() returns from this helper alone: the calling test is marked failed but runs on.
    void choose(const QString& submenu, const QString& item) {
        std::unique_ptr<QMenu> menu = mixer->pianoMenu();
        for (QAction* entry : menu->actions())
            if (entry->menu() && entry->text() == submenu)
                for (QAction* choice : entry->menu()->actions())
                    if (choice->text() == item) return choice->trigger();
        FAIL() << "no item " << item.toStdString() << " in " << submenu.toStdString();
    }

    std::shared_ptr<ProbeUnit> probes[4];
    // Owned by its Qt parent, the window's content widget, so the fixture does not delete it.
    KeyCatcher* catcher = nullptr;
};

TEST_F(PianoTest, ThirteenPhysicalKeysPlayOneOctaveWhateverTheirLabel) {
    // Rising pitch from A; the key right of T is Y on ANSI and Z on QWERTZ keyboards.
    const uint32_t codes[13] = {38, 25, 39, 26, 40, 41, 28, 42, 29, 43, 30, 44, 45};
    // The index is the distance in semitones from A: code 38 at index 0 plays note 60, code 45 at
    // index 12 plays note 72.
    for (int i = 0; i < 13; ++i) {
        EXPECT_TRUE(press(codes[i])) << i;
        EXPECT_TRUE(release(codes[i])) << i;
        EXPECT_EQ(probes[0]->take(), (std::vector<Message>{{0x90, uint8_t(60 + i), 96}, {0x80, uint8_t(60 + i), 0}}))
            << i;
    }
    EXPECT_FALSE(press(keyB));
    EXPECT_FALSE(release(keyB));
    EXPECT_TRUE(probes[0]->take().empty());
    EXPECT_EQ(mixer->pianoButton->title(), QString::fromUtf8("C4   ·   Vel 96   ·   Ch 1"));
}

TEST_F(PianoTest, AHeldKeyPlaysOnceThroughItsRepeats) {
    EXPECT_TRUE(press(keyA));
    for (int i = 0; i < 5; ++i) {
        // A repeat arrives as a release and a press, both flagged. Both must be swallowed without
        // a message; otherwise these five rounds would add note-offs and note-ons to the single
        // 0x90 expected below.
        EXPECT_TRUE(release(keyA, true));
        EXPECT_TRUE(press(keyA, Qt::NoModifier, true));
    }
    EXPECT_EQ(probes[0]->take(), (std::vector<Message>{{0x90, 60, 96}}));
    EXPECT_TRUE(release(keyA));
    EXPECT_EQ(probes[0]->take(), (std::vector<Message>{{0x80, 60, 0}}));
}

TEST_F(PianoTest, CommandKeysPassAndShiftPlays) {
    // Control-A reaches the Edit menu's Select All; the piano leaves them all alone.
    for (auto modifier : {Qt::AltModifier, Qt::MetaModifier}) EXPECT_FALSE(press(keyA, modifier));
    // The result is not checked, because key() reports true whenever the catcher missed the event,
    // whoever took it. The empty key set on the next line shows that the piano did not take it.
    press(keyA, Qt::ControlModifier);
    EXPECT_TRUE(mixer->keys.empty());
    EXPECT_FALSE(release(keyA));  // never pressed for the piano: passes through
    EXPECT_TRUE(probes[0]->take().empty());
    EXPECT_TRUE(press(keyA, Qt::ShiftModifier));
    EXPECT_TRUE(release(keyA));
    EXPECT_EQ(probes[0]->take().size(), 2u);
}

TEST_F(PianoTest, KeysGoElsewhereWhileThePickerADialogOrAnotherWindowHasThem) {
    mixer->chooseSlot(1, mixer->strips[0]);  // the picker with its search field
    ASSERT_TRUE(mixer->picker->isShown());
    EXPECT_FALSE(press(keyA));
    mixer->picker->close();

    QDialog dialog(mixer->mainWindow());
    dialog.setModal(true);
    dialog.show();
    EXPECT_FALSE(press(keyA));
    dialog.hide();

    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    EXPECT_FALSE(press(keyA));
    QApplication::setActiveWindow(mixer->mainWindow());
    EXPECT_TRUE(probes[0]->take().empty());

    // A key pressed elsewhere and released here passes through; one held while the
    // focus left is still let go.
    EXPECT_FALSE(release(keyA));
    // W is one semitone above A, hence note 61. The piano holds the key by the time the other
    // window becomes active, so its release is still swallowed and sends the note-off.
    EXPECT_TRUE(press(keyW));
    QApplication::setActiveWindow(&other);
    EXPECT_TRUE(release(keyW));
    EXPECT_EQ(probes[0]->take(), (std::vector<Message>{{0x90, 61, 96}, {0x80, 61, 0}}));
}

TEST_F(PianoTest, WithoutAnInstrumentKeysAreStillSwallowedAndTracked) {
    rack().slots[0]->instance.reset();
    EXPECT_TRUE(press(keyA));
    // The set holds A as 0, which is neither its scan code 38 nor its note 60.
    EXPECT_EQ(mixer->keys, (std::set<uint16_t>{0}));
    EXPECT_TRUE(release(keyA));
    EXPECT_TRUE(mixer->keys.empty());
}

TEST_F(PianoTest, TheMenuReachesTheOctaveEdgesAndChangesReleaseHeldKeysFirst) {
    choose("Octave", "-1");
    EXPECT_TRUE(press(keyA));
    // Octave -1 puts A on note 0, the lowest in MIDI. Only the last message is compared, since
    // choosing the octave may have sent some before it.
    EXPECT_EQ(probes[0]->take().back(), (Message{0x90, 0, 96}));
    const uint64_t revision = rack().revision;
    choose("Channel", "16");
    // The note-off must go out on the old channel (0x80, channel 1) before the switch to 16, or
    // note 0 would hang there. The silence messages follow it.
    std::vector<Message> expected{{0x80, 0, 0}};
    for (Message m : silence(false)) expected.push_back(m);
    EXPECT_EQ(probes[0]->take(), expected);
    EXPECT_EQ(rack().revision, revision + 1);
    EXPECT_TRUE(mixer->keys.empty());
    EXPECT_TRUE(release(keyA) == false);  // already let go

    choose("Octave", "8");
    choose("Velocity", "127");
    probes[0]->take();
    EXPECT_TRUE(press(keyK));
    // Octave 8 starts at (8 + 1) * 12 = 108, and K adds 12, giving 120. Channel 16 is the low
    // nibble F of the status byte.
    EXPECT_EQ(probes[0]->take(), (std::vector<Message>{{0x9F, 120, 127}}));
    EXPECT_EQ(mixer->pianoButton->title(), QString::fromUtf8("C8   ·   Vel 127   ·   Ch 16"));
    for (int t = 1; t < 4; ++t) EXPECT_TRUE(probes[t]->take().empty()) << t;
}

TEST_F(PianoTest, SustainTogglesThePedalOnThePianosChannel) {
    choose("Channel", "3");
    probes[0]->take();
    mixer->sustain->click();
    EXPECT_EQ(mixer->sustain->title(), "Sustain On");
    mixer->sustain->click();
    EXPECT_EQ(mixer->sustain->title(), "Sustain");
    // Controller 64 is MIDI's sustain pedal, 127 down and 0 up. Channel 3 gives the status 0xB2.
    EXPECT_EQ(probes[0]->take(), (std::vector<Message>{{0xB2, 64, 127}, {0xB2, 64, 0}}));
}

TEST_F(PianoTest, FocusingAnotherTrackReleasesTheOldInstrumentAndPlaysTheNew) {
    EXPECT_TRUE(press(keyA));
    mixer->sustain->click();
    mixer->focusTrack(2);
    // The order matters: the old instrument gets the note-off and the silence after what was
    // played on it. The new one starts empty, with neither the held note nor the pedal carried
    // over.
    std::vector<Message> expected{{0x90, 60, 96}, {0xB0, 64, 127}, {0x80, 60, 0}};
    for (Message m : silence(false)) expected.push_back(m);
    EXPECT_EQ(probes[0]->take(), expected);
    EXPECT_EQ(mixer->sustain->title(), "Sustain");
    EXPECT_FALSE(release(keyA));
    EXPECT_TRUE(press(keyW));
    EXPECT_EQ(probes[2]->take(), (std::vector<Message>{{0x90, 61, 96}}));
}

TEST_F(PianoTest, PanicSilencesEveryTrackAndStopsTheirSequences) {
    for (int t = 0; t < 4; ++t) mixer->strips[size_t(t)]->testButton()->click();
    ASSERT_TRUE(mixer->strips[1]->sequencing);
    mixer->focusTrack(1);
    EXPECT_TRUE(press(keyA));
    for (auto& probe : probes) probe->take();
    auto master = std::make_shared<ProbeUnit>();
    // Slot 16 lies past the four tracks' slots. Its probe shows that panic sends nothing to the
    // master.
    rack().slots[16]->instance = master;
    const uint64_t revision = rack().revision;

    views::Button* panic = nullptr;
    for (auto* button : mixer->controlRows[0])
        if (button->title() == "Panic") panic = button;
    ASSERT_TRUE(panic);
    panic->click();

    // Just the focused track has a key held, so it alone gets a note-off ahead of the silence
    // messages.
    std::vector<Message> focused{{0x80, 60, 0}};
    for (Message m : silence(true)) focused.push_back(m);
    EXPECT_EQ(probes[1]->take(), focused);
    for (int t : {0, 2, 3}) EXPECT_EQ(probes[t]->take(), silence(true)) << t;
    EXPECT_TRUE(master->take().empty());
    EXPECT_EQ(rack().revision, revision + 1);
    for (int t = 0; t < 4; ++t) {
        EXPECT_FALSE(mixer->strips[size_t(t)]->sequencing);
        // The strip's flag and the engine's own sequence are checked separately, since clearing
        // the flag alone would leave the engine playing.
        EXPECT_FALSE(rack().engine->graph().strips[t].sequence.load());
        EXPECT_EQ(mixer->strips[size_t(t)]->testButton()->title(), "Test Sequence");
    }
}

}  // namespace
}  // namespace tb::test
