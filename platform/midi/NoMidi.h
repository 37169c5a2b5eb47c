#pragma once
// The MIDI services of a machine without any MIDI system: no client can be made and
// there are no sources.
#include "platform/midi/Services.h"

namespace tb::platform::midi {

Services& noMidi();

}  // namespace tb::platform::midi
