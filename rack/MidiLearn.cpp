/*
 * Keeps the list of controller bindings and passes its changes on to the engine's own table, so
 * that the two stay in step. A learn waits in pending_ until poll collects the controller the
 * engine caught and hands the finished binding to bind. Additions go through bind and removals
 * through unbindAt; both raise revision_ and leave it to their callers to call changed.
 */
#include "rack/MidiLearn.h"

#include <QCoreApplication>
#include <algorithm>

#include "engine/Render.h"

namespace tb {

using engine::Control;
using engine::ControlKind;
using engine::Controller;

QString controllerText(Controller controller) {
    return QCoreApplication::translate("MidiLearn", "CC %1 \u00b7 Ch %2")
        .arg(controller.number)
        .arg(controller.channel + 1);
}

namespace {

// A fader's index is bounded by stripCount but pan and mute stop below masterStrip, so the
// master's pan and mute cannot be bound. learn and restore ignore controls that fail this test.
bool known(const Control& c) {
    switch (c.kind) {
    case ControlKind::parameter:
        return c.index >= 0 && c.index < engine::slotCount;
    case ControlKind::fader:
        return c.index >= 0 && c.index < engine::stripCount;
    case ControlKind::pan:
    case ControlKind::mute:
        return c.index >= 0 && c.index < engine::masterStrip;
    case ControlKind::none:
        break;
    }
    return false;
}

}  // namespace

void MidiLearn::learn(Control control, engine::ControlRange range) {
    if (!known(control)) return;
    pending_ = Binding{{}, control, range};
    engine_.learn(true);
    changed();
}

void MidiLearn::forget(Control control) {
    if (learning(control)) {
        pending_.reset();
        engine_.learn(false);
    }
    for (size_t i = bindings_.size(); i-- > 0;)
        if (bindings_[i].control == control) unbindAt(i);
    changed();
}

void MidiLearn::forgetSlot(int32_t slot) {
    if (pending_ && pending_->control.kind == ControlKind::parameter && pending_->control.index == slot) {
        pending_.reset();
        engine_.learn(false);
    }
    bool any = false;
    for (size_t i = bindings_.size(); i-- > 0;)
        if (bindings_[i].control.kind == ControlKind::parameter && bindings_[i].control.index == slot) {
            unbindAt(i);
            any = true;
        }
    if (any) changed();
}

std::optional<Controller> MidiLearn::controllerOf(Control control) const {
    for (const Binding& b : bindings_)
        if (b.control == control) return b.controller;
    return std::nullopt;
}

void MidiLearn::restore(const std::vector<Binding>& bindings) {
    pending_.reset();
    engine_.learn(false);
    while (!bindings_.empty()) unbindAt(bindings_.size() - 1);
    for (const Binding& b : bindings)
        if (known(b.control) && b.controller.number < 128 && b.controller.channel < 16) bind(b);
    changed();
}

// One controller moves one control, and a control has one controller.
void MidiLearn::bind(const Binding& binding) {
    // Walks backwards because unbindAt erases: the entries that shift down have been looked at
    // already. If the control and the controller were each bound elsewhere, two entries go and
    // revision_ rises by 3 in all.
    for (size_t i = bindings_.size(); i-- > 0;)
        if (bindings_[i].control == binding.control || bindings_[i].controller == binding.controller) unbindAt(i);
    bindings_.push_back(binding);
    ++revision_;
    engine_.bind(binding.controller, binding.control, binding.range);
}

void MidiLearn::unbindAt(size_t index) {
    // The engine is told first, while the entry holding the controller still exists.
    engine_.unbind(bindings_[index].controller);
    bindings_.erase(bindings_.begin() + std::ptrdiff_t(index));
    ++revision_;
}

bool MidiLearn::take(uint8_t status, uint8_t data1, uint8_t data2) {
    const bool taken = engine::controlChange(engine_.graph(), status, data1, data2, 0);
    if (taken) poll();
    return taken;
}

bool MidiLearn::poll() {
    float values[engine::stripCount][3];
    // Each strip has three bits in the mask, for fader, pan and mute: strip 2's pan is bit 2 * 3 +
    // 1 = 7.
    const uint32_t mask = engine_.takeMoves(values);
    for (int32_t s = 0; s < engine::stripCount; ++s)
        for (int k = 0; k < 3; ++k)
            if (mask & (1u << (s * 3 + k)))
                moved({k == 0 ? ControlKind::fader : k == 1 ? ControlKind::pan : ControlKind::mute, s, 0}, values[s][k]);
    const std::optional<Controller> caught = engine_.takeLearned();
    // A controller caught when no learn is pending is dropped. Strip moves have been reported by
    // then, even though the answer is false.
    if (!caught || !pending_) return false;
    Binding binding = *pending_;
    binding.controller = *caught;
    pending_.reset();
    bind(binding);
    changed();
    return true;
}

}  // namespace tb
