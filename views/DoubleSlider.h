#pragma once
// A slider over a range of doubles. The value is kept exactly as set or as dragged;
// the integer position underneath only has to be fine enough for dragging.
#include <QSlider>
#include <functional>

namespace tb::views {

class DoubleSlider : public QSlider {
    Q_OBJECT
public:
    DoubleSlider(Qt::Orientation orientation, double minimum, double maximum, double value,
                 QWidget* parent = nullptr);

    double doubleValue() const { return value_; }
    float floatValue() const { return static_cast<float>(value_); }
    // Clamped to the range, as the toolkit's sliders do.
    void setDoubleValue(double value);
    double minimumValue() const { return minimum_; }
    double maximumValue() const { return maximum_; }

    // Called for every movement by the user while dragging.
    std::function<void()> action = [] {};

private:
    static constexpr double steps = 1000;  // positions per unit
    void moved(int position);

    double minimum_, maximum_, value_;
};

}  // namespace tb::views
