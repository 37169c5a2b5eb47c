/*
 * Builds one grid row of controls per parameter and keeps them in step with the running unit. A
 * user's change goes through set(), which writes to the unit, shows the value on both controls and
 * reports the edit. Changes from elsewhere are found by a timer that reads the unit through
 * updateValues(). Both paths end in show(), which moves the controls with their signals blocked.
 * The unit and the rack are held weakly, so an open editor keeps neither alive.
 */
#include "views/GenericEditor.h"

#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "rack/Rack.h"
#include "views/LearnMenu.h"

namespace tb::views {

namespace {

// Wider ranges get fewer decimals: 0 to 1 shows three, -60 to 6 two, and 20 to 20000 none.
int decimalsFor(const platform::Parameter& p) {
    double span = double(p.maximum) - double(p.minimum);
    return span <= 2 ? 3 : span <= 200 ? 2 : span <= 2000 ? 1 : 0;
}

QString withUnit(double value, int decimals, const std::string& unit) {
    QString text = QString::number(value, 'f', decimals);
    return unit.empty() ? text : text + " " + QString::fromStdString(unit);
}

}  // namespace

GenericEditor::GenericEditor(std::shared_ptr<platform::Unit> unit, QWidget* parent)
    : QWidget(parent), unit_(unit) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    auto* grid = new QGridLayout(content);
    grid->setContentsMargins(16, 14, 16, 14);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(2, 1);
    scroll->setWidget(content);

    std::vector<platform::Parameter> parameters = unit->parameters();
    if (parameters.empty()) {
        auto* none = new QLabel(tr("No parameters"), content);
        none->setAlignment(Qt::AlignCenter);
        none->setEnabled(false);
        grid->addWidget(none, 0, 0);
    }
    for (const platform::Parameter& p : parameters) {
        int r = int(rows_.size());
        int decimals = decimalsFor(p);
        auto* name = new QLabel(QString::fromStdString(p.name), content);
        auto* low = new QLabel(withUnit(p.minimum, decimals, {}), content);
        auto* high = new QLabel(withUnit(p.maximum, decimals, p.unit), content);
        low->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        low->setEnabled(false);
        high->setEnabled(false);
        auto* slider = new QSlider(Qt::Horizontal, content);
        slider->setRange(0, sliderSteps);
        slider->setMinimumWidth(120);
        auto* spin = new QDoubleSpinBox(content);
        spin->setRange(p.minimum, p.maximum);
        spin->setDecimals(decimals);
        spin->setSingleStep((double(p.maximum) - double(p.minimum)) / 100);
        // Typing reaches the unit when the entry is finished, not at each keystroke: on the way to
        // 150 the unit does not get 1 and 15.
        spin->setKeyboardTracking(false);
        spin->setAccelerated(true);
        if (!p.unit.empty()) spin->setSuffix(" " + QString::fromStdString(p.unit));
        QString range = tr("%1 to %2").arg(withUnit(p.minimum, decimals, p.unit),
                                          withUnit(p.maximum, decimals, p.unit));
        name->setToolTip(range);
        slider->setToolTip(range);
        grid->addWidget(name, r, 0);
        grid->addWidget(low, r, 1);
        grid->addWidget(slider, r, 2);
        grid->addWidget(high, r, 3);
        grid->addWidget(spin, r, 4);
        auto* controller = new QLabel(content);
        controller->setEnabled(false);
        grid->addWidget(controller, r, 5);
        rows_.push_back({p, slider, spin, controller});

        // The handlers capture the index rather than a reference, because rows_ may move its
        // elements as it grows. They are connected after the ranges are set, so a value adjusted
        // by setRange() is not written to the unit.
        size_t row = rows_.size() - 1;
        connect(slider, &QSlider::valueChanged, this, [this, row](int position) {
            const platform::Parameter& q = rows_[row].parameter;
            set(row, q.minimum + (double(q.maximum) - q.minimum) * position / sliderSteps);
        });
        connect(spin, &QDoubleSpinBox::valueChanged, this, [this, row](double v) { set(row, v); });
    }
    // The empty row below the last one takes the spare height, which keeps the parameters together
    // at the top. With no parameters this is row 1, below the label in row 0.
    grid->setRowStretch(int(rows_.size()) + 1, 1);
    // Fills the controls with the unit's current values. `edited` is still empty here, so this
    // first pass reports nothing.
    updateValues();

    // Follow changes made elsewhere while the editor is open.
    poll_ = new QTimer(this);
    poll_->setInterval(100);
    connect(poll_, &QTimer::timeout, this, [this] {
        if (!isVisible()) return;
        updateValues();
        showControllers();
    });
    poll_->start();
}

void GenericEditor::offerLearning(std::weak_ptr<Rack> rack, int32_t slot) {
    rack_ = std::move(rack);
    slot_ = slot;
    for (size_t row = 0; row < rows_.size(); ++row) {
        auto menu = [this, row] { return learnMenu(row); };
        offerLearnMenu(rows_[row].slider, menu);
        offerLearnMenu(rows_[row].controller, menu);
    }
    showControllers();
}

// Gives null once the rack is gone or before offerLearning() was called; offerLearnMenu() then
// opens nothing. A row out of range throws, through at().
std::unique_ptr<QMenu> GenericEditor::learnMenu(size_t row) const {
    auto rack = rack_.lock();
    if (!rack) return nullptr;
    const platform::Parameter& p = rows_.at(row).parameter;
    return views::learnMenu(rack->learn, {engine::ControlKind::parameter, slot_, p.id}, {p.minimum, p.maximum, p.scale});
}

void GenericEditor::showControllers() {
    auto rack = rack_.lock();
    if (!rack) return;
    for (Row& r : rows_)
        r.controller->setText(learnText(rack->learn, {engine::ControlKind::parameter, slot_, r.parameter.id}));
}

void GenericEditor::set(size_t row, double value) {
    // If the unit is gone the value is not written, but the controls still follow.
    if (auto unit = unit_.lock()) unit->setParameter(rows_[row].parameter.id, float(value));
    show(row, value);
    reportEdit();
}

void GenericEditor::reportEdit() const {
    if (edited) edited();
}

void GenericEditor::show(size_t row, double value) {
    Row& r = rows_[row];
    r.shown = value;
    double span = double(r.parameter.maximum) - r.parameter.minimum;
    // The reverse of the slider's handler: in a range of -60 to 6, -43.5 is a quarter of the way
    // and gives position 250. A parameter whose ends are equal stays at 0 instead of dividing by
    // zero.
    int position = span > 0 ? int(std::lround((value - r.parameter.minimum) / span * sliderSteps)) : 0;
    // Unblocked, setValue() would call set() again and write the slider's or spin box's rounded
    // value back to the unit.
    QSignalBlocker blockSlider(r.slider), blockSpin(r.spin);
    // A slider being dragged and a spin box with the focus are left alone, so that the poll does
    // not pull them away from the user.
    if (!r.slider->isSliderDown()) r.slider->setValue(position);
    if (!r.spin->hasFocus()) r.spin->setValue(value);
}

void GenericEditor::updateValues() {
    auto unit = unit_.lock();
    if (!unit) return;
    bool changed = false;
    for (size_t row = 0; row < rows_.size(); ++row) {
        const double value = unit->parameter(rows_[row].parameter.id);
        // Compared before show(), which overwrites `shown`. However many parameters differ, one
        // pass reports one edit.
        changed = changed || value != rows_[row].shown;
        show(row, value);
    }
    // The plug-in changed its own state (from its editor or by itself).
    if (changed) reportEdit();
}

}  // namespace tb::views
