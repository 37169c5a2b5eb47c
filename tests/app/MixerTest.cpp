#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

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
    views::StripView& master() { return *mixer->strips[4]; }
};

TEST_F(MixerTest, TheTickPollsTheMetersUnlessTheEngineIsSilent) {
    auto& strips = rack().engine->graph().strips;
    strips[1].peaks[0].store(1.0f);
    strips[3].peaks[1].store(2.0f);
    mixer->tick();
    EXPECT_NEAR(mixer->strips[1]->meter()->levels()[0], 60.0 / 66.0, 1e-6);
    EXPECT_EQ(mixer->strips[3]->meter()->levels()[1], 1.0);
    EXPECT_EQ(strips[1].peaks[0].load(), 0.0f);

    rack().engine->setSilent(true);
    strips[2].peaks[0].store(1.0f);
    mixer->tick();
    EXPECT_EQ(mixer->strips[2]->meter()->levels()[0], 0.0);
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
        ++ticks;
    } while (mixer->ticking() && ticks < 100);
    EXPECT_EQ(ticks, 27);
    EXPECT_EQ(mixer->strips[2]->meter()->levels()[0], 0.0);

    // What can fail, sound, drop out or end at any block keeps it going.
    const std::function<void()> live[] = {
        [&] { ASSERT_TRUE(loads(1, "Gain")); },
        [&] {
            rack().assign(1, std::nullopt, std::nullopt);
            rack().sources[0] = Source{0, 1};
            mixer->refresh();
        },
    };
    for (const auto& makeLive : live) {
        makeLive();
        for (int i = 0; i < 3; ++i) mixer->tick();
        EXPECT_TRUE(mixer->ticking());
    }
    rack().sources[0].reset();
    mixer->refresh();
    mixer->tick();
    EXPECT_FALSE(mixer->ticking());
}

TEST_F(MixerTest, PlayStopAndReturnToBarOne) {
    const uint64_t revision = rack().revision;
    master().testButton()->click();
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
    mixer->keys = {0};  // a held key is released only when the focus moves
    mixer->focusTrack(2);
    EXPECT_EQ(rack().revision, revision + 1);
    EXPECT_EQ(mixer->keys.size(), 1u);
    mixer->focusTrack(3);
    EXPECT_TRUE(mixer->keys.empty());
    mixer->strips[4]->heading()->click();
    EXPECT_EQ(rack().focus, 3);
}

TEST_F(MixerTest, PianoKeysTypedIntoATextFieldReachTheField) {
    QLineEdit field(&content());
    field.show();
    field.setFocus();
    QKeyEvent pressA(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0, "a");
    QKeyEvent pressB(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, 56, 0, 0, "b");
    QApplication::sendEvent(&field, &pressA);
    QApplication::sendEvent(&field, &pressB);
    EXPECT_EQ(field.text(), "ab");
    EXPECT_TRUE(mixer->keys.empty());
}

}  // namespace
}  // namespace tb::test
