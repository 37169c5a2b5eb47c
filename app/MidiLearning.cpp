// What controllers do to the window: strips show the fader, pan or mute a controller
// moved, learning and forgetting show at once, and changed bindings and parameters
// moved by a controller are a change of the session.
#include "app/Mixer.h"
#include "rack/Rack.h"
#include "views/StripView.h"

namespace tb {

void Mixer::followControllers() {
    QPointer<Mixer> self(this);
    rack->learn.moved = [self](engine::Control control, float value) {
        if (self && control.index >= 0 && size_t(control.index) < self->strips.size())
            self->strips[size_t(control.index)]->showMoved(control.kind, value);
    };
    rack->learn.changed = [self] {
        if (!self) return;
        if (self->rack->learn.revision() != self->learnRevision_) {
            self->learnRevision_ = self->rack->learn.revision();
            ++self->rack->revision;
        }
        self->refresh();
    };
    parameterMoves_ = rack->engine->parameterMoves();
    learnRevision_ = rack->learn.revision();
}

void Mixer::pollControllers() {
    rack->learn.poll();
    // Marked once no save or opening runs, which a moving knob must not fail.
    const uint64_t moves = rack->engine->parameterMoves();
    if (moves == parameterMoves_ || sessionTask) return;
    parameterMoves_ = moves;
    ++rack->revision;
    updateTitle();
}

}  // namespace tb
