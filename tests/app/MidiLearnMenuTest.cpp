// "Learn MIDI" and "Forget MIDI" on the strips' controls and the generic editor's
// parameters: what they show, and controllers from a sequencer source moving them.
#include <QLabel>
#include <QMenu>

#include "app/AppFixture.h"
#include "engine/Levels.h"
#include "views/EditorWindow.h"
#include "views/GenericEditor.h"

namespace tb::test {
namespace {

using engine::ControlKind;

// Each test begins with the application already running, so a strip or editor is driven through
// the same menus and controller path that the running program uses.
class LearnMenus : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        launch();
    }
    // A controller change as a sequencer source hands it to the main thread.
    void controller(uint8_t channel, uint8_t number, uint8_t value) {
        // The low four bits of the status carry the channel counted from zero, so channel must
        // stay within 0 to 15; controller(2, 8, 0) sends 0xB2 and shows up as "CC 8 · Ch 3".
        mixer->midi->handle(uint8_t(0xB0 | channel), number, value);
    }
    // Marking disabled items in the text lets one list comparison check wording, order and
    // availability together.
    static QStringList titles(const QMenu& menu) {
        QStringList list;
        for (const QAction* a : menu.actions()) list << a->text() + (a->isEnabled() ? "" : " (off)");
        return list;
    }
    // Takes the menu over and destroys it on return, so every choice needs a freshly built menu;
    // item 0 is learning and item 1 forgetting.
    static void choose(std::unique_ptr<QMenu> menu, int item) { menu->actions().at(item)->trigger(); }
};

TEST_F(LearnMenus, AStripsFaderAndMuteLearnFollowAndForgetTheirControllers) {
    views::StripView& strip = *mixer->strips[1];
    const uint64_t unchanged = rack().revision;
    EXPECT_EQ(titles(*strip.learnMenu(ControlKind::fader)), (QStringList{"Learn MIDI", "Forget MIDI (off)"}));
    choose(strip.learnMenu(ControlKind::fader), 0);
    EXPECT_EQ(strip.fader()->toolTip(), "Move a controller\u2026");
    EXPECT_EQ(titles(*strip.learnMenu(ControlKind::fader)), (QStringList{"Learn MIDI", "Forget MIDI"}));
    controller(0, 7, 127);  // binds; a learning message moves nothing
    EXPECT_EQ(strip.fader()->toolTip(), "CC 7 \u00b7 Ch 1");
    EXPECT_GT(rack().revision, unchanged) << "a new binding is a change of the session";
    // Read again after the binding, which already raised the revision, so that the later
    // comparison is about the fader moves alone.
    const uint64_t revision = rack().revision;
    controller(0, 7, 0);
    // The controller's 0 to 127 spans the fader's whole travel: 0 lands on -60, which the readout
    // shows as minus infinity, and 127 on +6.
    EXPECT_EQ(strip.fader()->doubleValue(), -60);
    EXPECT_EQ(strip.readout()->text(), "\u2212\u221e dB");
    controller(0, 7, 127);
    EXPECT_EQ(strip.fader()->doubleValue(), 6);
    EXPECT_FLOAT_EQ(rack().engine->graph().strips[1].level.load(), engine::faderGain(6, false));
    EXPECT_GT(rack().revision, revision) << "a moved fader is a change of the session";

    choose(strip.learnMenu(ControlKind::mute), 0);
    // The first message only binds, whatever its value; the 127 that follows is the one that
    // mutes.
    controller(2, 8, 0);
    EXPECT_EQ(strip.muteButton()->toolTip(), "CC 8 \u00b7 Ch 3");
    controller(2, 8, 127);
    EXPECT_TRUE(strip.muted);
    EXPECT_EQ(strip.muteButton()->title(), "Muted");
    // Muting brings the engine's level to zero although the fader still stands at +6.
    EXPECT_EQ(rack().engine->graph().strips[1].level.load(), 0.0f);

    choose(strip.learnMenu(ControlKind::fader), 1);
    EXPECT_EQ(strip.fader()->toolTip(), "");
    // A binding that had survived would pull the fader from 6 down to -60 here.
    controller(0, 7, 0);
    EXPECT_EQ(strip.fader()->doubleValue(), 6) << "a forgotten controller moves nothing";
    // The binding left is the mute's: forgetting works per control.
    EXPECT_EQ(rack().learn.bindings().size(), 1u);
}

TEST_F(LearnMenus, AGenericEditorsParameterShowsItsControllerWhichGoesWithThePlugIn) {
    ASSERT_TRUE(loads(1, "Gain"));
    mixer->openEditor(1);
    ASSERT_TRUE(runUntil([&] { return rack().slots[1]->editor != nullptr; }));
    views::GenericEditor* editor =
        static_cast<views::SlotEditorWindow&>(*rack().slots[1]->editor).window().genericEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->controllerLabel(0)->text(), "");
    choose(editor->learnMenu(0), 0);
    // Called by hand so that the label is current without waiting for the editor's own refresh.
    editor->showControllers();
    EXPECT_EQ(editor->controllerLabel(0)->text(), "Move a controller\u2026");
    controller(1, 74, 10);
    editor->showControllers();
    EXPECT_EQ(editor->controllerLabel(0)->text(), "CC 74 \u00b7 Ch 2");
    EXPECT_EQ(editor->controllerLabel(1)->text(), "");

    // Counted after the learning message, so exactly one move is expected from the single
    // controller change that follows.
    const uint64_t moves = rack().engine->parameterMoves();
    controller(1, 74, 127);
    EXPECT_EQ(rack().engine->parameterMoves(), moves + 1);
    const uint64_t revision = rack().revision;
    // The revision is read between the controller change and the tick, which shows that the tick
    // is what turns the engine's move into a change of the session.
    mixer->tick();
    EXPECT_GT(rack().revision, revision) << "a parameter a controller moved is a change of the session";

    // Replacing the plug-in forgets its bindings.
    ASSERT_TRUE(loads(1, "Delay"));
    EXPECT_TRUE(rack().learn.bindings().empty());
}

}  // namespace
}  // namespace tb::test
