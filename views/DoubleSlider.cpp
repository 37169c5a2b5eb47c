/*
 * Keeps a double beside QSlider's integer position: setting goes from value to position, dragging
 * from position to value.
 */
#include "views/DoubleSlider.h"

#include <algorithm>
#include <cmath>

namespace tb::views {

DoubleSlider::DoubleSlider(Qt::Orientation orientation, double minimum, double maximum,
                           double value, QWidget* parent)
    : QSlider(orientation, parent), minimum_(minimum), maximum_(maximum), value_(minimum) {
    // A range of 0.5 to 2 becomes positions 500 to 2000.
    setRange(int(std::lround(minimum * steps)), int(std::lround(maximum * steps)));
    setFocusPolicy(Qt::NoFocus);
    setTracking(true);
    setDoubleValue(value);
    connect(this, &QSlider::valueChanged, this, &DoubleSlider::moved);
}

void DoubleSlider::setDoubleValue(double value) {
    value_ = std::clamp(value, minimum_, maximum_);
    // Without the blocker moved() would run, call the action and turn a value of 0.12345 into
    // 0.123.
    QSignalBlocker quiet(this);
    setValue(int(std::lround(value_ * steps)));
}

void DoubleSlider::moved(int position) {
    // The ends are the range's own values, not a scaled approximation.
    if (position == minimum()) value_ = minimum_;
    else if (position == maximum()) value_ = maximum_;
    else value_ = position / steps;
    if (action) action();
}

}  // namespace tb::views
