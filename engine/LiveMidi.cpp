// Live MIDI from the audio thread's own source (JACK): the inlet ring, and its
// delivery to the focused instrument (or the controls controllers are bound to)
// inside the render cycle. No allocation, no lock.
#include "engine/LiveMidi.h"

#include <cmath>

#include "engine/MidiLearn.h"
#include "engine/Render.h"

namespace tb::engine {

namespace {
constexpr uint64_t inletMask = inletSize - 1;
}

platform::midi::Delivery Render::midiDelivery() { return {&Render::receiveMidi, graph_}; }
void Render::setMidiGeneration(int64_t generation) { graph_->inlet.generation.store(generation); }
void Render::setFocus(int32_t track) { graph_->inlet.focus.store(track); }

void Render::receiveMidi(void* context, const platform::midi::Message& message, int64_t reference,
                         double sampleTime) {
    Graph& g = *static_cast<Graph*>(context);
    InletSection& inlet = g.inlet;
    const uint64_t w = inlet.written.load();
    if (w - inlet.read.load() >= inletSize) return;
    g.inletRing[w & inletMask] = {message, reference, sampleTime};
    inlet.written.store(w + 1);
}

void deliverLiveMidi(Graph& g, double t, uint32_t n) {
    InletSection& inlet = g.inlet;
    const uint64_t w = inlet.written.load();
    uint64_t r = inlet.read.load();
    if (r == w) return;
    const int64_t generation = inlet.generation.load();
    const int32_t focus = inlet.focus.load();
    SlotCell* cell = focus >= 0 && focus < 4 ? &g.slots[4 * focus] : nullptr;
    platform::Unit* unit = cell && cell->unit && cell->status.load() == 0 ? cell->unit : nullptr;
    for (; r != w; ++r) {
        const InletEntry& e = g.inletRing[r & inletMask];
        const double d = e.time - t;
        // Later in this device cycle (a cycle cut into several blocks): wait for it.
        // Anything else (now, late, untimed, or stamped by a stream that has since
        // restarted) plays at once.
        if (d >= n && d < 2.0 * maxFrames) break;
        if (e.reference != generation) continue;
        const uint32_t offset = d >= 0 && d < n ? uint32_t(d) : 0;
        if (controlChange(g, e.message.status, e.message.data1, e.message.data2, offset)) continue;
        if (unit) unit->midiEvent(e.message.status, e.message.data1, e.message.data2, offset);
    }
    inlet.read.store(r);
}

}  // namespace tb::engine
