#include "views/Meter.h"

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "engine/Render.h"
#include "views/Colors.h"
#include "views/Geometry.h"

namespace tb::views {

namespace {
constexpr int marks[] = {6, 0, -6, -12, -24, -36, -48, -60};
constexpr float fullScale = 60.0f / 66.0f;  // 0 dBFS

QString markText(int mark) {
    if (mark == 6) return QStringLiteral("+6");
    if (mark == -60) return QStringLiteral("\u2212\u221e");
    return QString::number(mark);
}
}  // namespace

float Meter::levelOf(float peak) {
    float p = peak <= 0.0001f ? 0.0001f : peak;
    float v = (20.0f * std::log10(p) + 60.0f) / 66.0f;
    return std::clamp(v, 0.0f, 1.0f);
}

bool Meter::hot(double level) {
    // Compared in the precision the level was computed in, so that exactly 0 dBFS,
    // whose level rounds up in single precision, stays green.
    return static_cast<float>(level) > fullScale;
}

// Bars stand at x 40 and 49, 6 points wide, from 8 points above the bottom up to
// 8 points below the top.
namespace {
constexpr int barX[] = {40, 49};
constexpr int barWidth = 6, barBottom = 8;

class Bar : public QWidget {
public:
    Bar(const double& level, QWidget* parent) : QWidget(parent), level_(level) {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), QColor(23, 23, 25));
        const QColor color = Meter::hot(level_) ? QColor(251, 191, 36) : QColor(74, 222, 128);
        painter.fillRect(fromBottomLeft(0, 0, width(), height() * level_, height()), color);
    }

private:
    const double& level_;
};
}  // namespace

Meter::Meter(QWidget* parent) : QWidget(parent) {
    for (int channel = 0; channel < 2; ++channel) bars_[channel] = new Bar(levels_[channel], this);
}

QWidget* Meter::bar(int channel) const { return bars_[channel]; }

void Meter::resizeEvent(QResizeEvent*) {
    for (int channel = 0; channel < 2; ++channel)
        place(bars_[channel], barX[channel], barBottom, barWidth, height() - 2 * barBottom);
}

void Meter::pollPeaks(engine::Render& engine, int32_t strip) {
    for (int32_t channel = 0; channel < 2; ++channel) {
        const double v = levelOf(engine.peak(strip, channel));
        const double level = std::max(levels_[channel] - fall, v);
        if (level == levels_[channel]) continue;  // a still bar costs no repaint
        levels_[channel] = level;
        bars_[channel]->update();
    }
}

// The scale; the bars draw themselves.
void Meter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const double h = height();
    const double scale = h - 16;
    QFont font = monospacedDigitFont(10);
    painter.setFont(font);
    painter.setPen(color::secondaryLabel());
    QFontMetricsF metrics(font);
    for (int mark : marks) {
        QString text = markText(mark);
        double w = metrics.horizontalAdvance(text);
        double baseline = (mark + 60) / 66.0 * scale + 8 - 6;
        // Text is drawn at its baseline, which is the label's bottom-left origin.
        painter.drawText(fromBottomLeft(28 - w, baseline, h), text);
    }
}

}  // namespace tb::views
