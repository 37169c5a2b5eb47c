#pragma once
// The player's controller bindings: which controller and channel moves which
// parameter, fader, pan or mute; learning the next one; what each control shows. The
// engine holds the same table for the audio thread. Main thread only; nothing here
// blocks.
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "engine/MidiLearn.h"

namespace tb::engine {
class Render;
}

namespace tb {

struct Binding {
    engine::Controller controller;
    engine::Control control;
    engine::ControlRange range;  // for a parameter; strips have their own
};

// "CC 74 · Ch 1"
QString controllerText(engine::Controller controller);

class MidiLearn {
public:
    explicit MidiLearn(engine::Render& engine) : engine_(engine) {}

    // The next controller change from the MIDI input binds `control`, whatever it
    // moved before; another learn, or forgetting, cancels it.
    void learn(engine::Control control, engine::ControlRange range = {});
    bool learning(engine::Control control) const { return pending_ && pending_->control == control; }
    // Whether anything is learning or bound, for a controller to move.
    bool active() const { return pending_ || !bindings_.empty(); }
    void forget(engine::Control control);
    // The plug-in in `slot` went: its parameters' bindings go with it.
    void forgetSlot(int32_t slot);
    std::optional<engine::Controller> controllerOf(engine::Control control) const;

    // Replaces every binding (a session opened); ones of no known control are dropped.
    void restore(const std::vector<Binding>& bindings);
    const std::vector<Binding>& bindings() const { return bindings_; }
    // Counts the changes of the bindings, which are a change of the session.
    uint64_t revision() const { return revision_; }

    // A message that reached the main thread (from a sequencer source): true when it
    // was bound or learned, and goes no further then.
    bool take(uint8_t status, uint8_t data1, uint8_t data2);
    // Completes a learn the audio thread caught and reports strip controls that
    // controllers moved; true when bindings changed.
    bool poll();

    // Told of each strip control a controller moved: fader dB, pan, mute (0 or 1).
    std::function<void(engine::Control control, float value)> moved = [](engine::Control, float) {};
    // Told when the bindings change.
    std::function<void()> changed = [] {};

private:
    void bind(const Binding& binding);
    void unbindAt(size_t index);

    engine::Render& engine_;
    std::vector<Binding> bindings_;
    std::optional<Binding> pending_;
    uint64_t revision_ = 0;
};

}  // namespace tb
