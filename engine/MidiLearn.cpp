// Controllers acting on their controls, on whichever thread the message arrives:
// the audio thread for JACK's Keys port, the main thread for a sequencer source.
#include "engine/MidiLearn.h"

#include <algorithm>
#include <cmath>

#include "engine/Graph.h"
#include "engine/Levels.h"
#include "engine/Render.h"

namespace tb::engine {

namespace {

// A binding unpacked from its cell; `index` is a slot for a parameter and a strip for the other
// kinds.
struct Target {
    ControlKind kind;
    int32_t index;
    platform::Scale scale;
    uint32_t parameter;
    float minimum, maximum;
};

// A consistent copy of the cell, or false while the main thread rewrites it (the
// message then passes on unbound) or when it binds nothing.
bool readCell(const BindingCell& cell, Target& out) {
    // The tries are bounded so that the audio thread never spins on a rewrite; after four the cell
    // counts as unbound for this message.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint32_t before = cell.version.load();
        if (before & 1) continue;
        const uint32_t target = cell.target.load();
        out = {ControlKind(target & 0xff), int32_t((target >> 8) & 0xff), platform::Scale((target >> 16) & 0xff),
               cell.parameter.load(), cell.minimum.load(), cell.maximum.load()};
        // An unchanged even version proves that no rewrite overlapped the loads, so the fields
        // belong to one binding.
        if (cell.version.load() == before) return out.kind != ControlKind::none;
    }
    return false;
}

// The value is stored before its bit, so takeMoves finds a value at least as new as the bit it
// sees. Strip 2's pan, for instance, sets bit 2 * 3 + 1 = 7.
void reportMove(LearnSection& learn, int32_t strip, int which, float value) {
    learn.moved[strip][which].store(value);
    learn.movedMask.fetch_or(1u << (strip * 3 + which));
}

void moveStrip(Graph& g, const Target& t, uint8_t value) {
    if (t.index < 0 || t.index >= stripCount) return;
    LearnSection& learn = g.learn;
    StripCell& strip = g.strips[t.index];
    switch (t.kind) {
    case ControlKind::fader: {
        const float dB = faderDecibels(value);
        learn.decibels[t.index].store(dB);
        // The new dB value is kept even while the strip is muted: the gain stays 0, and unmuting
        // later computes it from that value.
        strip.level.store(faderGain(dB, learn.muted[t.index].load()));
        reportMove(learn, t.index, 0, dB);
        break;
    }
    case ControlKind::pan:
        strip.pan.store(panValue(value));
        reportMove(learn, t.index, 1, panValue(value));
        break;
    case ControlKind::mute: {
        const bool muted = muteValue(value);
        learn.muted[t.index].store(muted);
        strip.level.store(faderGain(learn.decibels[t.index].load(), muted));
        reportMove(learn, t.index, 2, muted ? 1.0f : 0.0f);
        break;
    }
    default:
        break;
    }
}

}  // namespace

// Values above 127 count as 127. With a stepped range of 0 to 4, 64 gives 4 * 64 / 127 = 2.02,
// rounded to 2. A logarithmic range that does not start above zero and rise has no usable ratio
// and falls through to the linear mapping.
float parameterValue(uint8_t value, const ControlRange& range) {
    const float t = float(std::min<uint8_t>(value, 127)) / 127.0f;
    const float low = range.minimum, high = range.maximum;
    switch (range.scale) {
    case platform::Scale::logarithmic:
        if (low > 0 && high > low) return std::clamp(low * std::pow(high / low, t), low, high);
        break;
    case platform::Scale::stepped:
        return std::clamp(std::round(low + (high - low) * t), low, high);
    case platform::Scale::linear:
        break;
    }
    return low + (high - low) * t;
}

float faderDecibels(uint8_t value) { return parameterValue(value, {faderBottom, faderTop}); }

// The two halves are scaled separately because 64 steps lie below the centre and 63 above: 0 gives
// -1, 64 gives 0 and 127 gives exactly 1.
float panValue(uint8_t value) {
    const int v = std::min<int>(value, 127) - 64;
    return v < 0 ? float(v) / 64.0f : float(v) / 63.0f;
}

bool muteValue(uint8_t value) { return value >= 64; }

bool controlChange(Graph& g, uint8_t status, uint8_t data1, uint8_t data2, uint32_t offset) {
    if ((status & 0xf0) != 0xb0 || data1 > 127) return false;
    const Controller controller{data1, uint8_t(status & 15)};
    LearnSection& learn = g.learn;
    if (learn.learning.load()) {
        uint32_t none = 0;
        // Only the first catch is kept: the exchange succeeds only while nothing waits to be
        // collected. Otherwise the message goes on to its binding as usual. Bit 16 tells a catch
        // in cell 0 from no catch.
        if (learn.learned.compare_exchange_strong(none, 1u << 16 | controller.cell())) {
            learn.learning.store(false);
            return true;
        }
    }
    Target t;
    if (!readCell(g.bindings[controller.cell()], t)) return false;
    if (t.kind != ControlKind::parameter) {
        moveStrip(g, t, data2);
        return true;
    }
    // A bound message is consumed even when its slot is out of range, empty or failed, so it does
    // not reach the focused instrument as an ordinary controller change.
    if (t.index < 0 || t.index >= slotCount) return true;
    const SlotCell& slot = g.slots[t.index];
    if (slot.unit && slot.status.load() == 0) {
        slot.unit->parameterEvent(t.parameter, parameterValue(data2, {t.minimum, t.maximum, t.scale}), offset);
        learn.parameterMoves.fetch_add(1);
    }
    return true;
}

// The first increment makes the version odd and the second makes it even again, so readCell
// rejects anything it read in between. This holds for one writer at a time: two overlapping
// rewrites would make the version even halfway through.
void Render::bind(Controller controller, Control control, ControlRange range) {
    BindingCell& cell = graph_->bindings[controller.cell()];
    cell.version.fetch_add(1);
    cell.target.store(uint32_t(control.kind) | uint32_t(control.index & 0xff) << 8 | uint32_t(range.scale) << 16);
    cell.parameter.store(control.parameter);
    cell.minimum.store(range.minimum);
    cell.maximum.store(range.maximum);
    cell.version.fetch_add(1);
}

void Render::unbind(Controller controller) {
    BindingCell& cell = graph_->bindings[controller.cell()];
    cell.version.fetch_add(1);
    // Zero decodes to ControlKind::none, so the stale parameter and range left in the cell are
    // never used.
    cell.target.store(0);
    cell.version.fetch_add(1);
}

void Render::learn(bool on) {
    // Cleared before learning is switched on, since a leftover catch would make the exchange in
    // controlChange fail. Switching learning off also discards a catch not yet taken.
    graph_->learn.learned.store(0);
    graph_->learn.learning.store(on);
}

// Takes the catch and clears it in one step. Controller 7 on channel 2 is cell 263, caught as
// 65799: its low seven bits give 7 and the next four give 2.
std::optional<Controller> Render::takeLearned() {
    const uint32_t caught = graph_->learn.learned.exchange(0);
    if (!caught) return std::nullopt;
    return Controller{uint8_t(caught & 127), uint8_t((caught >> 7) & 15)};
}

// Records what the strip stands at without changing its gain, which level() sets. Unless both are
// kept in step, a controller moving the mute would bring back an outdated fader value.
void Render::faderState(float decibels, bool muted, int32_t strip) {
    graph_->learn.decibels[strip].store(decibels);
    graph_->learn.muted[strip].store(muted);
}

// Fills in only the entries whose bit is set and leaves the rest of `values` alone. A move that
// lands after the exchange sets its bit again and is reported by the next call.
uint32_t Render::takeMoves(float (&values)[stripCount][3]) {
    const uint32_t mask = graph_->learn.movedMask.exchange(0);
    for (int32_t s = 0; s < stripCount; ++s)
        for (int k = 0; k < 3; ++k)
            if (mask & (1u << (s * 3 + k))) values[s][k] = graph_->learn.moved[s][k].load();
    return mask;
}

uint64_t Render::parameterMoves() const { return graph_->learn.parameterMoves.load(); }

}  // namespace tb::engine
