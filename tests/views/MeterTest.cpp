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
    void poll(Meter& meter, float left, float right) {
        engine->graph().strips[2].peaks[0].store(left);
        engine->graph().strips[2].peaks[1].store(right);
        meter.pollPeaks(*engine, 2);
    }
};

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
    EXPECT_EQ(colourAt(1.0f), QColor(74, 222, 128));
    EXPECT_EQ(colourAt(1.5f), QColor(251, 191, 36));
    EXPECT_EQ(colourAt(0.0f), QColor(23, 23, 25));
}

// Records the region of every paint event a widget receives.
class PaintLog : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) regions.push_back(static_cast<QPaintEvent*>(event)->rect());
        return false;
    }
    std::vector<QRect> regions;
};

// A still meter costs no repaint; a moving bar repaints its own column, not the scale.
TEST_F(MeterTest, RepaintsOnlyTheBarsThatMove) {
    Meter meter;
    meter.resize(60, 207);
    meter.show();
    PaintLog log;
    meter.installEventFilter(&log);
    QApplication::processEvents();

    poll(meter, 1.0f, 0.0f);
    log.regions.clear();
    QApplication::processEvents();
    ASSERT_FALSE(log.regions.empty());
    for (const QRect& r : log.regions) {
        EXPECT_GE(r.left(), 40) << "the scale and the still right bar stay as they are";
        EXPECT_LE(r.right(), 46);
    }

    while (meter.levels()[0] > 0) meter.pollPeaks(*engine, 2);
    QApplication::processEvents();
    log.regions.clear();
    for (int i = 0; i < 10; ++i) meter.pollPeaks(*engine, 2);
    QApplication::processEvents();
    EXPECT_TRUE(log.regions.empty());
}

}  // namespace
}  // namespace tb::test
