#pragma once
// The editor of a unit without one of its own: every parameter with its name, its
// range and its value, on a slider and a spin box that change the running unit.
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "platform/units/Unit.h"

class QDoubleSpinBox;
class QLabel;
class QMenu;
class QSlider;
class QTimer;

namespace tb {
class Rack;
}

namespace tb::views {

class GenericEditor : public QWidget {
    Q_OBJECT
public:
    explicit GenericEditor(std::shared_ptr<platform::Unit> unit, QWidget* parent = nullptr);

    // The controls of parameter number `row` of the unit's list.
    QSlider* slider(size_t row) const { return rows_.at(row).slider; }
    QDoubleSpinBox* spinBox(size_t row) const { return rows_.at(row).spin; }
    size_t count() const { return rows_.size(); }

    // Shows values the unit got from elsewhere (its own editor, a restored state).
    void updateValues();

    // Offers "Learn MIDI" and "Forget MIDI" on each parameter of the unit in `slot`,
    // and shows the controller bound to it.
    void offerLearning(std::weak_ptr<Rack> rack, int32_t slot);
    std::unique_ptr<QMenu> learnMenu(size_t row) const;
    QLabel* controllerLabel(size_t row) const { return rows_.at(row).controller; }
    // Shows what moves each parameter; the editor's poll calls it while it is shown.
    void showControllers();

    static constexpr int sliderSteps = 1000;

    // Called on the main thread when a value changes, by these controls or elsewhere.
    std::function<void()> edited;

private:
    struct Row {
        platform::Parameter parameter;
        QSlider* slider = nullptr;
        QDoubleSpinBox* spin = nullptr;
        QLabel* controller = nullptr;
        double shown = 0;
    };
    void set(size_t row, double value);
    void show(size_t row, double value);
    void reportEdit() const;

    std::weak_ptr<platform::Unit> unit_;
    std::vector<Row> rows_;
    QTimer* poll_ = nullptr;
    std::weak_ptr<Rack> rack_;
    int32_t slot_ = -1;
};

}  // namespace tb::views
