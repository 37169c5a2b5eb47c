/*
 * Shows one rack slot as three borderless buttons and turns presses on them into actions on the
 * rack, the console or the strip. refresh derives titles, tints and tooltips from the slot's
 * current state, and the press handlers read that state again from the console's current rack, so
 * the row stores none of it. When a press finds nothing to act on, it falls back to the chooser.
 */
#include "views/SlotRow.h"

#include <QPainter>
#include <algorithm>

#include "rack/Rack.h"
#include "views/Colors.h"
#include "views/Console.h"
#include "views/Geometry.h"
#include "views/StripView.h"

namespace tb::views {

namespace {
const QString separator = QStringLiteral(" · ");
}

SlotRow::SlotRow(int32_t index, Console& console, StripView& strip)
    : QWidget(&strip), index_(index), console_(console), strip_(strip) {
    power_ = new Button({}, {}, this);
    name_ = new Button({}, {}, this);
    choose_ = new Button({}, {}, this);
    for (auto* button : {power_, name_, choose_}) button->setBordered(false);
    name_->setAlignment(Qt::AlignLeft);
    name_->setFont(systemFont(11.5, QFont::Medium));
    power_->setFont(systemFont(11));
    power_->setHidden(isOutputRow());
    choose_->setChevron(true);
    choose_->setToolTip(isOutputRow() ? tr("Output") : tr("Choose plug-in"));
    choose_->setAccessibleDescription(choose_->toolTip());
    choose_->setTint(color::secondaryLabel());
    choose_->activate = [this] { choose(); };
    name_->activate = [this] { pressName(); };
    power_->activate = [this] { pressPower(); };
}

void SlotRow::choose() { console_.chooseSlot(index_, this); }

void SlotRow::refresh(Rack& rack, bool stripMuted) {
    if (isOutputRow()) {
        QString text = tr("Output");
        // rack.pair counts channels from zero: pair 2 reads "3/4" before the device name.
        if (rack.output)
            text = QStringLiteral("%1/%2  %3")
                       .arg(rack.pair + 1)
                       .arg(rack.pair + 2)
                       .arg(QString::fromStdString(rack.output->name));
        name_->setTitle(text);
        name_->setToolTip(text);
        name_->setAccessibleName(text);
        name_->setTint(color::accent());
        choose_->setAccessibleName(choose_->toolTip() + separator + text);
        return;
    }
    const Slot& slot = *rack.slots[index_];
    const bool instrument = isInstrumentRow();
    // Each track has four rows, so row 8 uses source 8 / 4 = 2. The conditional yields a
    // temporary, which the const reference keeps alive to the end of the function.
    const auto& source = instrument ? rack.sources[index_ / 4] : std::optional<Source>();
    const bool loaded = bool(slot.instance);
    const bool content = loaded || source;
    // An instrument row is on while its strip is unmuted; an effect row is on while it is not
    // bypassed.
    const bool on = content && !(instrument ? stripMuted : slot.bypass);
    // A plug-in is assigned, yet there is neither an instance nor a source and no load is under
    // way. Such a row turns orange and offers the retry that pressName carries out.
    const bool failed = slot.plugin && !content && !slot.loading;

    QString text = slot.plugin ? QString::fromStdString(slot.plugin->name)
                   : source    ? sourceTitle(*source)
                   : instrument ? tr("Instrument")
                                : tr("No Effect");
    // The preset beside the plug-in's name, while the plug-in is there to sound as it.
    if (slot.plugin && slot.preset) text += separator + QString::fromStdString(*slot.preset);
    QString prefix = slot.loading ? QStringLiteral("\u2026 ") : failed ? QStringLiteral("\u21bb ") : QString();
    name_->setTitle(prefix + text);
    name_->setTint(failed ? color::orange() : on ? color::label() : color::secondaryLabel());

    power_->setTitle(on ? QStringLiteral("\u25cf") : QStringLiteral("\u25cb"));
    // Three states: on, present but muted or bypassed, and empty.
    power_->setTint(on ? color::accent() : content ? color::orange() : color::tertiaryLabel());
    // On an empty row the power button opens the chooser, so it borrows the chooser's tip.
    QString powerTip = !content ? choose_->toolTip()
                       : instrument ? (on ? tr("Mute") : tr("Unmute"))
                                    : (on ? tr("Bypass") : tr("Enable"));
    power_->setToolTip(powerTip);
    power_->setAccessibleName(powerTip + separator + text);

    QString hint = loaded ? tr("Open Editor") : failed ? tr("Retry") : choose_->toolTip();
    // A recorded problem replaces the whole tip, hint included.
    QString nameTip = slot.problem ? *slot.problem : text + separator + hint;
    name_->setToolTip(nameTip);
    name_->setAccessibleName(nameTip);
    choose_->setAccessibleName(choose_->toolTip() + separator + text);
}

void SlotRow::pressName() {
    if (isOutputRow()) return choose();
    Rack& rack = console_.currentRack();
    const auto slot = rack.slots[index_];
    if (slot->instance) {
        // Rows 16 and up belong to the master, which is not a track to focus.
        if (index_ <= 15) console_.focusTrack(index_ / 4);  // no change when already focused
        if (!console_.sessionRunning()) console_.openEditor(index_);
    } else if (slot->plugin && !slot->loading) {
        // Assigning the same plug-in again is the retry. A slot still loading goes to the chooser
        // instead.
        rack.assign(index_, slot->plugin, std::nullopt);
    } else {
        choose();
    }
}

void SlotRow::pressPower() {
    if (isOutputRow()) return;
    Rack& rack = console_.currentRack();
    Slot& slot = *rack.slots[index_];
    if (!isInstrumentRow()) {
        if (!slot.instance) return choose();
        ++rack.revision;
        // The flag flips first, so that the engine and the refreshed console both get the new
        // value.
        slot.bypass = !slot.bypass;
        rack.engine->bypass(slot.bypass, index_);
        console_.refresh();
    } else if (slot.instance || rack.sources[index_ / 4]) {
        // An instrument has no bypass of its own here; its power button mutes the whole strip.
        strip_.toggleMute();
    } else {
        choose();
    }
}

void SlotRow::resizeEvent(QResizeEvent*) {
    const int w = width(), h = height();
    // The output row hides its power button, so its name starts further left. In a 200-pixel row
    // the name gets 200 - 23 - 22 = 155 pixels, or 171 on the output row.
    const int x = isOutputRow() ? 7 : 23;
    place(power_, 0, 0, 23, h);
    place(name_, x, 0, std::max(w - x - 22, 0), h);
    place(choose_, w - 22, 0, 22, h);
}

void SlotRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(58, 58, 64), 1));
    painter.setBrush(isOutputRow() ? QColor(36, 51, 68) : QColor(42, 42, 46));
    // The half-pixel inset centres the one-pixel outline on whole pixels.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    // Antialiasing goes off so the one-pixel dividers stay sharp.
    painter.setRenderHint(QPainter::Antialiasing, false);
    const double h = height();
    if (!isOutputRow()) painter.fillRect(fromBottomLeft(20, 4, 1, h - 8, h), QColor(66, 66, 72));
    painter.fillRect(fromBottomLeft(width() - 22, 4, 1, h - 8, h), QColor(66, 66, 72));
}

}  // namespace tb::views
