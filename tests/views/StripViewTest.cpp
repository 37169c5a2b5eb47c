/*
 * Drives five strips, four tracks at indices 0 to 3 and the master at 4, and checks that labels,
 * engine and rack agree after a move. A test sets a fader or pan or clicks a button, then compares
 * the widget's text with the level or pan the engine's graph holds for the same index. Transport
 * requests end in a console that merely counts them, so the engine's run value stays put until a
 * test calls setRun. After such a direct change the tests refresh the console before they read the
 * new titles.
 */
#include <QAbstractSlider>
#include <cmath>

#include "views/ViewsFixture.h"
#include "views/Colors.h"

namespace tb::test {
namespace {

using views::StripView;

class StripViewTest : public ViewsTest {
protected:
    void SetUp() override {
        // The base builds the rack and console first, because makeStrips passes the console to
        // each strip.
        ViewsTest::SetUp();
        makeStrips();
    }
    void setFader(StripView& s, double dB) {
        s.fader()->setDoubleValue(dB);
        // applyLevel takes no argument and works from the widgets, so the new value has to be in
        // the fader before the call.
        s.applyLevel();
    }
    void setPan(StripView& s, double pan) {
        s.pan()->setDoubleValue(pan);
        s.applyLevel();
    }
};

TEST_F(StripViewTest, StartsTracksAtMinusSixAndTheMasterAtZero) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(strip(i).fader()->doubleValue(), -6.0);
        EXPECT_EQ(strip(i).readout()->text(), "-6.0 dB");
        EXPECT_EQ(strip(i).detail()->text(), "Pan C");
        // Gain is 10^(dB/20), so -6 dB becomes 10^-0.3, about 0.501.
        EXPECT_FLOAT_EQ(gain(i), std::pow(10.0f, -0.3f));
    }
    EXPECT_EQ(strip(4).readout()->text(), "+0.0 dB");
    EXPECT_EQ(gain(4), 1.0f);
    // The master has no pan to report: this label shows its tempo instead, and its pan slider is
    // hidden.
    EXPECT_EQ(strip(4).detail()->text(), "120 BPM");
    EXPECT_EQ(strip(0).heading()->title(), "Track A");
    EXPECT_EQ(strip(3).heading()->title(), "Track D");
    EXPECT_EQ(strip(4).heading()->title(), "Master");
    EXPECT_TRUE(strip(4).pan()->isHidden());
    EXPECT_EQ(strip(0).fader()->accessibleName(), "Volume in dB");
    EXPECT_EQ(strip(0).pan()->accessibleName(), "Pan");
}

TEST_F(StripViewTest, TurnsTheFaderIntoReadoutAndGain) {
    // The bottom of the range is a special case. At -60 dB the gain is a true 0, not the 0.001
    // that 10^(-60/20) gives, and the readout shows an infinity sign; just above it, -59.9 dB
    // gives about 0.00101 and ordinary digits.
    struct Case {
        double dB;
        const char16_t* text;
        float gain;
    } cases[] = {
        {-60, u"\u2212\u221e dB", 0.0f},
        {-59.9, u"-59.9 dB", std::pow(10.0f, float(-59.9) / 20.0f)},
        {0, u"+0.0 dB", 1.0f},
        {6, u"+6.0 dB", std::pow(10.0f, 0.3f)},
        {-100, u"\u2212\u221e dB", 0.0f},  // clamped to the fader's range
    };
    for (const auto& c : cases) {
        setFader(strip(1), c.dB);
        EXPECT_EQ(strip(1).readout()->text(), QString::fromUtf16(c.text)) << c.dB;
        // The comparison is exact, so the table computes its powers in float; a power taken in
        // double and then narrowed could differ in the last bit.
        EXPECT_EQ(gain(1), c.gain) << c.dB;
    }
}

TEST_F(StripViewTest, DraggingToTheEndsGivesTheExactRange) {
    uint64_t before = rack->revision;
    // triggerAction moves the slider through Qt's own route, without the fixture's applyLevel, so
    // the strip has to pick up the change by itself.
    strip(2).fader()->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(strip(2).fader()->doubleValue(), 6.0);
    EXPECT_EQ(strip(2).readout()->text(), "+6.0 dB");
    strip(2).pan()->triggerAction(QAbstractSlider::SliderToMinimum);
    EXPECT_EQ(strip(2).pan()->doubleValue(), -1.0);
    EXPECT_EQ(strip(2).detail()->text(), "Pan L100");
    EXPECT_EQ(panOf(2), -1.0f);
    // One revision for the fader's move and one for the pan's.
    EXPECT_EQ(rack->revision, before + 2);
}

TEST_F(StripViewTest, WritesThePanText) {
    // Hundredths are cut off, not rounded: -0.999 is 99.9 percent and reads L99, which leaves L100
    // to the very end. Anything that cuts to 0, such as 0.004, reads C on either side.
    struct Case {
        double pan;
        const char* text;
    } cases[] = {{-0.999, "Pan L99"}, {0.004, "Pan C"}, {-0.004, "Pan C"}, {0.07, "Pan R7"},
                 {-0.35, "Pan L35"}, {1.0, "Pan R100"}};
    for (const auto& c : cases) {
        setPan(strip(0), c.pan);
        EXPECT_EQ(strip(0).detail()->text(), c.text) << c.pan;
        EXPECT_EQ(panOf(0), float(c.pan));
    }
}

TEST_F(StripViewTest, MutingKeepsTheFader) {
    setFader(strip(1), -12);
    strip(1).muteButton()->click();
    EXPECT_TRUE(strip(1).muted);
    EXPECT_EQ(gain(1), 0.0f);
    EXPECT_EQ(strip(1).fader()->doubleValue(), -12.0);
    EXPECT_EQ(strip(1).readout()->text(), "-12.0 dB");
    EXPECT_EQ(strip(1).muteButton()->title(), "Muted");
    EXPECT_EQ(strip(1).muteButton()->tint(), views::color::yellow());
    // Unmuting takes the level from the fader, which still stands at -12 dB: 10^(-12/20) is about
    // 0.251.
    strip(1).muteButton()->click();
    EXPECT_FLOAT_EQ(gain(1), std::pow(10.0f, -0.6f));
    EXPECT_EQ(strip(1).muteButton()->title(), "Mute");
}

TEST_F(StripViewTest, TheTestSequenceStartsAStoppedTransport) {
    ASSERT_EQ(engine->run(), 0u);
    strip(2).testButton()->click();
    EXPECT_TRUE(engine->graph().strips[2].sequence.load());
    EXPECT_EQ(console->returns, 1) << "a stopped transport starts from bar 1";
    EXPECT_EQ(strip(2).testButton()->title(), "Sequence On");
    // The first request was only counted, so the transport is still stopped here; the count
    // staying at 1 shows that switching off makes no request of its own.
    strip(2).testButton()->click();
    EXPECT_FALSE(engine->graph().strips[2].sequence.load());
    EXPECT_EQ(console->returns, 1) << "turning it off leaves the transport alone";
    EXPECT_EQ(strip(2).testButton()->title(), "Test Sequence");
    // Starting another track's sequence while running leaves the transport alone too.
    engine->setRun(7);
    strip(0).testButton()->click();
    EXPECT_TRUE(engine->graph().strips[0].sequence.load());
    EXPECT_EQ(console->returns, 1);
    EXPECT_EQ(console->toggles, 0);
    EXPECT_EQ(engine->run(), 7u);
}

TEST_F(StripViewTest, TheMasterDrivesTransportAndTempo) {
    EXPECT_EQ(strip(4).muteButton()->title(), "Return to Bar 1");
    strip(4).testButton()->click();
    EXPECT_EQ(console->toggles, 1);
    strip(4).muteButton()->click();
    EXPECT_EQ(console->returns, 1);
    EXPECT_EQ(console->toggles, 1);
    // Its button names what a click does to the transport as it stands.
    EXPECT_EQ(strip(4).testButton()->title(), QString::fromUtf16(u"\u25b6  Play"));
    // The click on Play was only counted and left the engine stopped. A nonzero run value followed
    // by a refresh is what turns the title to Stop.
    engine->setRun(3);
    console->refresh();
    EXPECT_EQ(strip(4).testButton()->title(), QString::fromUtf16(u"\u25a0  Stop"));
    engine->setRun(0);
    console->refresh();
    EXPECT_EQ(strip(4).testButton()->title(), QString::fromUtf16(u"\u25b6  Play"));

    views::Stepper* tempo = strip(4).tempo();
    tempo->step(1);
    EXPECT_EQ(engine->tempo(), 121.0);
    EXPECT_EQ(strip(4).detail()->text(), "121 BPM");
    // The tempo wraps round at its ends: a step up from 300 lands on 30, and a step down from 30
    // lands on 300.
    tempo->setDoubleValue(300);
    tempo->step(1);
    EXPECT_EQ(engine->tempo(), 30.0);
    tempo->step(-1);
    EXPECT_EQ(engine->tempo(), 300.0);
    EXPECT_EQ(strip(4).detail()->text(), "300 BPM");
}

TEST_F(StripViewTest, HeadingsMoveTheFocus) {
    EXPECT_EQ(strip(0).borderColor(), views::color::accent());
    EXPECT_EQ(strip(0).heading()->tint(), views::color::accent());
    EXPECT_EQ(strip(4).borderColor(), QColor(73, 73, 80));
    strip(2).heading()->click();
    EXPECT_EQ(rack->focus, 2);
    // The focus change refreshes all the strips, so the one that lost it drops its accent border
    // as well.
    EXPECT_EQ(strip(0).borderColor(), QColor(48, 48, 54));
    EXPECT_EQ(strip(2).borderColor(), views::color::accent());
    // The master cannot take the focus, so track 2 keeps it.
    strip(4).heading()->click();
    EXPECT_EQ(rack->focus, 2);
}

TEST_F(StripViewTest, ReadoutsUseDigitsOfOneWidth) {
    for (int i : {0, 4}) {
        EXPECT_TRUE(views::digitsShareOneWidth(strip(i).readout()->font()));
        EXPECT_TRUE(views::digitsShareOneWidth(strip(i).detail()->font()));
    }
    // So a moving fader does not make the readout jump.
    const QFontMetrics metrics(strip(0).readout()->font());
    // The two texts differ only in their digits, so equal widths mean the digits are equally wide.
    EXPECT_EQ(metrics.horizontalAdvance("-10.0 dB"), metrics.horizontalAdvance("-38.5 dB"));
}

TEST_F(StripViewTest, LaysOutTheSubviews) {
    // Qt frames of the bottom-left-origin layout in a 144 x 466 strip.
    StripView& s = strip(0);
    // Qt counts y from the top, so a frame given by its bottom edge becomes height - bottom - own
    // height: the meter's y is 466 - 110 - 207 = 149.
    EXPECT_EQ(s.heading()->geometry(), QRect(8, 3, 128, 24));
    EXPECT_EQ(s.meter()->geometry(), QRect(20, 466 - 110 - 207, 60, 207));
    EXPECT_EQ(s.fader()->geometry(), QRect(90, 466 - 110 - 207, 26, 207));
    EXPECT_EQ(s.readout()->geometry(), QRect(7, 466 - 89 - 16, 66, 16));
    EXPECT_EQ(s.detail()->geometry(), QRect(71, 466 - 89 - 16, 66, 16));
    EXPECT_EQ(s.pan()->geometry(), QRect(6, 466 - 62 - 20, 132, 20));
    EXPECT_EQ(s.muteButton()->geometry(), QRect(5, 466 - 32 - 26, 134, 26));
    EXPECT_EQ(s.testButton()->geometry(), QRect(5, 466 - 5 - 26, 134, 26));
    StripView& m = strip(4);
    EXPECT_EQ(m.detail()->geometry(), QRect(7, 466 - 64 - 16, 102, 16));
    EXPECT_EQ(m.tempo()->geometry(), QRect(114, 466 - 59 - 26, 20, 26));
    // Too small a strip places nothing and keeps the meter's height at zero or more.
    s.resize(144, 200);
    EXPECT_EQ(s.meter()->height(), 0);
}

}  // namespace
}  // namespace tb::test
