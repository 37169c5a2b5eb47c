#pragma once
// One line of a strip: what a rack slot holds, with its power, name and chooser
// buttons. The master's fourth row is the output row: the chosen pair and device.
#include <QWidget>
#include <cstdint>

#include "views/Button.h"

namespace tb {
class Rack;
}

namespace tb::views {

class Console;
class StripView;

class SlotRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int32_t outputRow = 19;

    SlotRow(int32_t index, Console& console, StripView& strip);

    int32_t index() const { return index_; }
    bool isOutputRow() const { return index_ == outputRow; }
    bool isInstrumentRow() const { return index_ < 16 && index_ % 4 == 0; }

    // Shows the slot's state as the rack has it now.
    void refresh(Rack& rack, bool stripMuted);
    void pressName();
    void pressPower();

    Button* power() const { return power_; }
    Button* name() const { return name_; }
    Button* chooser() const { return choose_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void choose();

    Button* power_;
    Button* name_;
    Button* choose_;
    int32_t index_;
    Console& console_;
    StripView& strip_;
};

}  // namespace tb::views
