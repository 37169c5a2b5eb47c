#pragma once
// The keyboard piano's settings and its thirteen keys. Key codes name physical key
// positions (0 = the key left of S on every layout), so every layout plays the same
// octave; they are what sessions and the held-key set store.
#include <cstdint>
#include <optional>

namespace tb {

struct Piano {
    int64_t octave = 4;     // the octave of key A: -1 to 8, A plays (octave + 1) × 12
    uint8_t velocity = 96;  // note-on velocity of piano keys
    uint8_t channel = 0;    // 0-15, shown as 1-16
    bool operator==(const Piano&) const = default;
};

namespace midi {

// Semitones above key A for one of the thirteen piano keys; nothing for other keys.
std::optional<int32_t> keyOffset(uint16_t keyCode);

// The note a piano key plays with `piano`; nothing when the key does not play or the
// note falls outside 0-255.
std::optional<uint8_t> noteOf(const Piano& piano, uint16_t keyCode);

// The key code of an X11 key code (what Qt reports as the native scan code); nothing
// for keys outside the piano.
std::optional<uint16_t> keyCodeOfScanCode(uint32_t scanCode);

}  // namespace midi
}  // namespace tb
