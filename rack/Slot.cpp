#include "rack/Slot.h"

#include "platform/tasks/MainThread.h"

namespace tb {

void Slot::unload() {
    if (loadTask) loadTask->cancel();
    loadTask.reset();
    generation += 1;
    if (editor) editor->close();
    editor.reset();
    if (invalidation && instance) instance->removeInvalidationObserver(*invalidation);
    invalidation.reset();
    disconnected = false;
    reportedMisses = 0;
    instance.reset();
    stateRefused = false;
    loading = false;
}

void observeInvalidation(const std::shared_ptr<Slot>& slot, platform::Unit& unit) {
    const int64_t generation = slot->generation;
    std::weak_ptr<Slot> weak = slot;
    // The notification comes on the posting thread; the slot is only touched on the main one.
    slot->invalidation = unit.observeInvalidation([weak, generation] {
        platform::postToMain([weak, generation] {
            auto s = weak.lock();
            if (s && s->generation == generation) s->disconnected = true;
        });
    });
}

}  // namespace tb
