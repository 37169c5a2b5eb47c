/*
 * Replaces QLabel's painting and measures the text against the current width at each repaint, so
 * text() still returns the full string.
 */
#include "views/ElidedLabel.h"

#include <QPainter>

namespace tb::views {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, width());
    painter.drawText(rect(), int(Qt::AlignLeft | Qt::AlignVCenter), shown);
}

}  // namespace tb::views
