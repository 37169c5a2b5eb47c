#pragma once
// "Learn MIDI" and "Forget MIDI" on a control's context menu, and the text that shows
// what moves the control. Main thread only.
#include <QMenu>
#include <QString>
#include <functional>
#include <memory>

#include "rack/MidiLearn.h"

namespace tb::views {

// The menu for `control`; "Forget MIDI" only while it is bound or learning.
std::unique_ptr<QMenu> learnMenu(MidiLearn& learn, engine::Control control, engine::ControlRange range = {});
// "CC 74 · Ch 1" when bound, "Move a controller…" while learning, else empty.
QString learnText(const MidiLearn& learn, engine::Control control);
// Opens the menu `make` gives on a right click on `widget`; no menu when it gives none.
void offerLearnMenu(QWidget* widget, std::function<std::unique_ptr<QMenu>()> make);

}  // namespace tb::views
