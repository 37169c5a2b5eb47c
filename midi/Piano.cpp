#include "midi/Piano.h"

#include <array>
#include <utility>

namespace tb::midi {

namespace {

struct Key {
    uint16_t code;     // the position's key code
    uint32_t x11;      // its X11 key code (evdev code + 8)
    int32_t offset;    // semitones above key A
};

// Rising pitch: A W S E D F T G Y(Z) H U J K on an ANSI (QWERTZ) keyboard.
constexpr std::array<Key, 13> keys{{{0, 38, 0},
                                    {13, 25, 1},
                                    {1, 39, 2},
                                    {14, 26, 3},
                                    {2, 40, 4},
                                    {3, 41, 5},
                                    {17, 28, 6},
                                    {5, 42, 7},
                                    {16, 29, 8},
                                    {4, 43, 9},
                                    {32, 30, 10},
                                    {38, 44, 11},
                                    {40, 45, 12}}};

}  // namespace

std::optional<int32_t> keyOffset(uint16_t keyCode) {
    for (const Key& key : keys)
        if (key.code == keyCode) return key.offset;
    return std::nullopt;
}

std::optional<uint8_t> noteOf(const Piano& piano, uint16_t keyCode) {
    const std::optional<int32_t> offset = keyOffset(keyCode);
    if (!offset || piano.octave < -1000 || piano.octave > 1000) return std::nullopt;
    const int64_t note = (piano.octave + 1) * 12 + *offset;
    if (note < 0 || note > 255) return std::nullopt;
    return uint8_t(note);
}

std::optional<uint16_t> keyCodeOfScanCode(uint32_t scanCode) {
    for (const Key& key : keys)
        if (key.x11 == scanCode) return key.code;
    return std::nullopt;
}

}  // namespace tb::midi
