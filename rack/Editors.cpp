/*
 * Shows a slot's editor window and keeps it hidden during a session task. Opening is asynchronous:
 * the unit may answer on any thread, the answer moves to the main thread, and the slot is checked
 * again there before a window is made.
 */
#include "rack/Editors.h"

#include "platform/tasks/MainThread.h"

namespace tb {

void openEditor(const std::shared_ptr<Slot>& slot, EditorWindowFactory makeWindow) {
    if (slot->editorLocked) return;
    if (slot->editor) {
        slot->editor->makeKeyAndOrderFront();
        return;
    }
    if (!slot->instance) return;
    const int64_t generation = slot->generation;
    // Held weakly, so a pending request doesn't keep a discarded slot alive.
    std::weak_ptr<Slot> weak = slot;
    // The answer may come on any thread.
    slot->instance->requestEditor([weak, generation, makeWindow = std::move(makeWindow)](
                                      std::shared_ptr<platform::EditorView> view) {
        platform::postToMain([weak, generation, makeWindow, view = std::move(view)] {
            auto s = weak.lock();
            // Drops the view if the slot changed while waiting, or if an earlier answer already
            // made the window.
            if (!s || s->generation != generation || s->editorLocked || !s->instance || s->editor)
                return;
            s->editor = makeWindow(*s, view);
            if (s->editor) s->editor->makeKeyAndOrderFront();
        });
    });
}

void lockEditor(Slot& slot, bool sessionRunning) {
    if (sessionRunning) {
        slot.editorLocked = true;
        slot.wasVisible = slot.editor && slot.editor->isVisible();
        if (slot.editor) slot.editor->orderOut();
        return;
    }
    slot.editorLocked = false;
    if (slot.wasVisible) {
        if (slot.editor) slot.editor->orderFront();
        slot.wasVisible = false;
    }
}

}  // namespace tb
