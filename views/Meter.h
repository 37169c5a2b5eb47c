#pragma once
// A strip's stereo level meter: two bars beside a dB scale from +6 down to -inf. The
// bars jump up to a new peak and fall back by a fixed share of the scale per poll.
#include <QWidget>
#include <array>
#include <cstdint>

namespace tb::engine {
class Render;
}

namespace tb::views {

class Meter : public QWidget {
    Q_OBJECT
public:
    explicit Meter(QWidget* parent = nullptr);

    // Bar heights, 0 (-60 dB or less) to 1 (+6 dB or more).
    const std::array<double, 2>& levels() const { return levels_; }

    // Reads and clears the strip's two peaks and moves the bars; only a bar that moved
    // is repainted.
    void pollPeaks(engine::Render& engine, int32_t strip);

    // Level of a peak magnitude on the 66 dB scale.
    static float levelOf(float peak);
    // Whether a bar at this level is drawn amber rather than green: above 0 dBFS.
    static bool hot(double level);

    static constexpr double fall = 0.035;  // of the scale per poll

    // The widget a channel's bar is drawn in.
    QWidget* bar(int channel) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::array<double, 2> levels_{0, 0};
    // Each bar paints every pixel of its own column, so that its repaint, 25 times a
    // second while it moves, draws nothing beneath it: not the strip, the fader or the
    // scale.
    std::array<QWidget*, 2> bars_{};
};

}  // namespace tb::views
