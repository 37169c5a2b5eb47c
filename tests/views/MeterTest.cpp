/*
 * Checks how a meter turns the engine's peaks into bar heights, colours and repaints. The tests
 * store peaks for strip 2 in the fixture's engine, and pollPeaks takes them over into the meter
 * and clears them. A later poll without a new store therefore reads silence, which is how the
 * tests make the bars fall tick by tick.
 */
#include <QApplication>
#include <QImage>
#include <QPaintEvent>
#include <cmath>

#include "views/ViewsFixture.h"
#include "views/Meter.h"

namespace tb::test {
namespace {

using views::Meter;

class MeterTest : public ViewsTest {
protected:
    // Both peaks have to be stored before pollPeaks, since that call reads them and leaves zero
    // behind.
    void poll(Meter& meter, float left, float right) {
        engine->graph().strips[2].peaks[0].store(left);
        engine->graph().strips[2].peaks[1].store(right);
        meter.pollPeaks(*engine, 2);
    }
};

// The expected level is (dB + 60) / 66, held between 0 and 1, so the scale runs from -60 to +6 dB.
// A peak of 0.1 is -20 dB and gives 40 / 66, about 0.61.
TEST_F(MeterTest, MapsPeaksOntoTheScale) {
    struct Case {
        float peak;
        double level;
    } cases[] = {
        {1.0f, 60.0f / 66.0f},  // 0 dBFS, computed in single precision
        {2.0f, 1.0},            // +6.02 dB is past the top
        {10.0f, 1.0},
        {0.001f, 0.0},          // -60 dB
        {0.0f, 0.0},            // floored at -80 dB
        {-1.0f, 0.0},
        {0.1f, (20 * std::log10(0.1f) + 60.0f) / 66.0f},
    };
    for (const auto& c : cases) {
        // A new meter for each case: a bar falls gradually, so after 10.0 a reused one would still
        // stand high when 0.001 is polled.
        Meter meter;
        poll(meter, c.peak, c.peak);
        EXPECT_NEAR(meter.levels()[0], c.level, 1e-6) << c.peak;
        EXPECT_EQ(meter.levels()[0], meter.levels()[1]);
    }
}

TEST_F(MeterTest, ReadsAndClearsTheEnginePeaksPerChannel) {
    Meter meter;
    poll(meter, 1.0f, 0.0f);
    EXPECT_GT(meter.levels()[0], 0.9);
    EXPECT_EQ(meter.levels()[1], 0.0);
    EXPECT_EQ(engine->graph().strips[2].peaks[0].load(), 0.0f);
}

TEST_F(MeterTest, FallsFromTheTopToTheBottomInTwentyNineTicks) {
    Meter meter;
    poll(meter, 4.0f, 4.0f);
    ASSERT_EQ(meter.levels()[0], 1.0);
    int ticks = 0;
    // The limit of 100 ends the loop if the bar stops falling, so the test fails instead of
    // hanging.
    while (meter.levels()[0] > 0 && ticks < 100) {
        meter.pollPeaks(*engine, 2);
        ++ticks;
    }
    EXPECT_EQ(ticks, 29);
    // A new peak lifts the bar at once.
    poll(meter, 1.0f, 1.0f);
    EXPECT_NEAR(meter.levels()[0], 60.0 / 66.0, 1e-6);
}

TEST_F(MeterTest, DrawsGreenUpToFullScaleAndAmberAbove) {
    EXPECT_FALSE(Meter::hot(Meter::levelOf(1.0f)));
    EXPECT_TRUE(Meter::hot(Meter::levelOf(1.01f)));
    auto colourAt = [&](float peak) {
        Meter meter;
        meter.resize(60, 207);
        poll(meter, peak, peak);
        QImage image = meter.grab().toImage();
        // The left bar, just above its bottom end.
        return image.pixelColor(42, 207 - 10);
    };
    // The sampled pixel is near the foot of the bar, so the amber for 1.5 (+3.5 dB) shows that the
    // colour follows the level right down the bar, not just above 0 dB.
    EXPECT_EQ(colourAt(1.0f), QColor(74, 222, 128));
    EXPECT_EQ(colourAt(1.5f), QColor(251, 191, 36));
    EXPECT_EQ(colourAt(0.0f), QColor(23, 23, 25));
}

// Records the region of every paint event a widget receives.
class PaintLog : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) regions.push_back(static_cast<QPaintEvent*>(event)->rect());
        // Returning false lets the event go on to the widget, so logging does not suppress the
        // painting.
        return false;
    }
    std::vector<QRect> regions;
};

// A still meter costs no repaint; a moving bar repaints its own column alone: not
// the scale, not the other bar, and nothing beneath it (it is opaque).
TEST_F(MeterTest, RepaintsOnlyTheBarsThatMove) {
    QWidget strip;
    strip.resize(120, 260);
    Meter* meter = new Meter(&strip);
    meter->setGeometry(30, 20, 60, 207);
    strip.show();
    PaintLog beneath, scale, left, right;
    strip.installEventFilter(&beneath);
    meter->installEventFilter(&scale);
    meter->bar(0)->installEventFilter(&left);
    meter->bar(1)->installEventFilter(&right);
    QApplication::processEvents();
    EXPECT_EQ(meter->bar(0)->geometry(), QRect(40, 8, 6, 191));
    EXPECT_EQ(meter->bar(1)->geometry(), QRect(49, 8, 6, 191));
    EXPECT_TRUE(meter->bar(0)->testAttribute(Qt::WA_OpaquePaintEvent));

    poll(*meter, 1.0f, 0.0f);
    // Drops the paints of the first showing. The poll's own repaint is still pending here and
    // arrives in processEvents.
    for (PaintLog* log : {&beneath, &scale, &left, &right}) log->regions.clear();
    QApplication::processEvents();
    EXPECT_FALSE(left.regions.empty());
    EXPECT_TRUE(right.regions.empty());
    EXPECT_TRUE(scale.regions.empty());
    EXPECT_TRUE(beneath.regions.empty());

    while (meter->levels()[0] > 0) meter->pollPeaks(*engine, 2);
    // Delivers the repaints of the fall before the log is cleared, or they would be counted
    // against the ten polls of a bar already at zero.
    QApplication::processEvents();
    left.regions.clear();
    for (int i = 0; i < 10; ++i) meter->pollPeaks(*engine, 2);
    QApplication::processEvents();
    EXPECT_TRUE(left.regions.empty());
}

}  // namespace
}  // namespace tb::test
