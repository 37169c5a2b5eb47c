#pragma once
// Opening a slot's editor window, and hiding editors while a session task runs.
#include <functional>
#include <memory>

#include "rack/Slot.h"

namespace tb {

// Makes the window for a slot's unit from the unit's own editor (or null when the
// unit has none); main thread.
using EditorWindowFactory =
    std::function<std::shared_ptr<EditorWindow>(const Slot&, std::shared_ptr<platform::EditorView>)>;

// Brings the slot's editor window to the front, or asks its unit for its editor and
// makes the window once the answer is back on the main thread, if the slot still
// holds the same instance and has no window by then.
void openEditor(const std::shared_ptr<Slot>& slot, EditorWindowFactory makeWindow);

// While a session task runs, a slot's editor is locked and hidden, remembering
// whether it was visible; afterwards only a window that was visible comes back.
void lockEditor(Slot& slot, bool sessionRunning);

}  // namespace tb
