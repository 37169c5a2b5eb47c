#pragma once
// Controllers bound to controls: the binding table the audio thread reads without a
// lock, and the mapping of a controller's 0-127 onto a parameter, a fader, a pan or
// a mute.
#include <cstdint>

#include "platform/units/Types.h"

namespace tb::engine {

struct Graph;

enum class ControlKind : uint8_t { none, parameter, fader, pan, mute };

// What a controller moves: a parameter of the unit in slot `index`, or the fader, pan
// or mute of strip `index`.
struct Control {
    ControlKind kind = ControlKind::none;
    int32_t index = 0;
    uint32_t parameter = 0;
    bool operator==(const Control&) const = default;
};

// Controller `number` (0-127) on `channel` (0-15).
struct Controller {
    uint8_t number = 0;
    uint8_t channel = 0;
    bool operator==(const Controller&) const = default;
    uint32_t cell() const { return uint32_t(channel & 15) * 128 + (number & 127); }
};

// The range a parameter's binding maps 0-127 onto; faders, pans and mutes have their own.
struct ControlRange {
    float minimum = 0;
    float maximum = 1;
    platform::Scale scale = platform::Scale::linear;
};

// Any thread, pure.
float parameterValue(uint8_t value, const ControlRange& range);
float faderDecibels(uint8_t value);  // faderBottom to faderTop, as the fader
float panValue(uint8_t value);  // 64 is the centre
bool muteValue(uint8_t value);  // 64 and above mute

// A controller change (status 0xBn) that is bound acts on its control: a parameter
// from frame `offset` of the coming render, a strip's level at once; one caught while
// learning is kept for the main thread. True for both: the message goes no further.
// Any thread; lock-free, never allocates or blocks.
bool controlChange(Graph& g, uint8_t status, uint8_t data1, uint8_t data2, uint32_t offset);

}  // namespace tb::engine
