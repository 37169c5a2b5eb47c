/*
 * Keeps a number within a range and steps it by clicks on the upper or lower half of the widget.
 * Only step calls the action; setting the value or range from code just clamps and repaints, so a
 * caller can show an outside value without triggering its own handler.
 */
#include "views/Stepper.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "views/Colors.h"

namespace tb::views {

Stepper::Stepper(QWidget* parent) : QWidget(parent) { setFocusPolicy(Qt::NoFocus); }

void Stepper::setRange(double minimum, double maximum) {
    minimum_ = minimum;
    maximum_ = maximum;
    // Clamps the current value to the new range. The minimum must not exceed the maximum, which
    // std::clamp requires.
    setDoubleValue(value_);
}

void Stepper::setDoubleValue(double value) {
    value_ = std::clamp(value, minimum_, maximum_);
    update();
}

void Stepper::step(int direction) {
    if (!isEnabled()) return;  // another program sets the value
    double next = value_ + direction;
    // With a range of 30 to 300, stepping up from 300 gives 301 and wraps to 30; stepping down
    // from 30 wraps to 300.
    if (next > maximum_) next = minimum_;
    else if (next < minimum_) next = maximum_;
    setDoubleValue(next);
    if (action) action();
}

void Stepper::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    step(event->position().y() < height() / 2.0 ? 1 : -1);
}

void Stepper::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF frame = QRectF(rect()).adjusted(1.5, 0.5, -1.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(58, 58, 63));
    painter.drawRoundedRect(frame, 4, 4);
    painter.setPen(QPen(QColor(36, 36, 40), 1));
    painter.drawLine(QPointF(frame.left() + 2, frame.center().y()),
                     QPointF(frame.right() - 2, frame.center().y()));
    // The sign of dy sets the direction: y grows downwards, so a positive dy puts the tip above
    // the ends.
    auto arrow = [&](double y, double dy) {
        QPainterPath path;
        double x = frame.center().x();
        path.moveTo(x - 3, y + dy);
        path.lineTo(x, y - dy);
        path.lineTo(x + 3, y + dy);
        painter.setPen(QPen(isEnabled() ? color::label() : color::secondaryLabel(), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(path);
    };
    painter.setBrush(Qt::NoBrush);
    arrow(frame.top() + frame.height() / 4, 1.5);
    arrow(frame.bottom() - frame.height() / 4, -1.5);
}

}  // namespace tb::views
