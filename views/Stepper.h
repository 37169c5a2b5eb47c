#pragma once
// A pair of small up and down arrows stepping a value by 1 within a range; stepping
// past one end wraps to the other.
#include <QWidget>
#include <functional>

namespace tb::views {

class Stepper : public QWidget {
    Q_OBJECT
public:
    explicit Stepper(QWidget* parent = nullptr);

    void setRange(double minimum, double maximum);
    double minimumValue() const { return minimum_; }
    double maximumValue() const { return maximum_; }
    double doubleValue() const { return value_; }
    long integerValue() const { return static_cast<long>(value_); }
    // Clamped to the range.
    void setDoubleValue(double value);

    // One step up (+1) or down (-1), as a click on an arrow does, then the action;
    // nothing while disabled.
    void step(int direction);
    std::function<void()> action = [] {};

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    double minimum_ = 0, maximum_ = 100, value_ = 0;
};

}  // namespace tb::views
