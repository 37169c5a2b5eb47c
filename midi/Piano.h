#pragma once
// The keyboard piano's settings: octave, velocity and MIDI channel (0 to 15).
#include <cstdint>

namespace tb {

struct Piano {
    int64_t octave = 4;
    int64_t velocity = 96;
    int64_t channel = 0;
    bool operator==(const Piano&) const = default;
};

}  // namespace tb
