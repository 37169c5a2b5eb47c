/*
 * Sends MIDI to the unit in a track's first slot, or nowhere when the track is out of range or the
 * slot empty.
 */
#include "midi/Routing.h"

#include "rack/Rack.h"

namespace tb::midi {

namespace {

platform::Unit* instrumentOf(Rack& rack, int32_t track) {
    if (track < 0 || track > 3) return nullptr;
    // Four slots a track: track 2 gives slot 8.
    return rack.slots[size_t(4 * track)]->instance.get();
}

}  // namespace

void sendToFocusedInstrument(Rack& rack, uint8_t status, uint8_t data1, uint8_t data2) {
    if (platform::Unit* unit = instrumentOf(rack, rack.focus)) unit->midiEvent(status, data1, data2, 0);
}

void silenceTrack(Rack& rack, int32_t track, bool panic) {
    platform::Unit* unit = instrumentOf(rack, track);
    if (!unit) return;
    for (int status = 0xB0; status <= 0xBF; ++status) {
        // Pedal up first: notes it holds can outlast all notes off.
        unit->midiEvent(uint8_t(status), 64, 0, 0);
        unit->midiEvent(uint8_t(status), 123, 0, 0);
        if (panic) unit->midiEvent(uint8_t(status), 120, 0, 0);
    }
}

}  // namespace tb::midi
