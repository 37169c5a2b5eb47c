#pragma once
// The one way notes reach an instrument from the main thread: the keyboard piano, the
// sustain pedal, the panic and MIDI from the sequencer all go through here. Main
// thread; never blocks (the unit queues the message for its next render).
#include <cstdint>

namespace tb {

class Rack;

namespace midi {

// Sends one MIDI 1.0 message, unchanged, to the focused track's instrument; dropped
// when that slot holds no unit.
void sendToFocusedInstrument(Rack& rack, uint8_t status, uint8_t data1, uint8_t data2);

// Sustain off and all notes off on all sixteen channels of track 0-3's instrument,
// and all sound off too for a panic.
void silenceTrack(Rack& rack, int32_t track, bool panic);

}  // namespace midi
}  // namespace tb
