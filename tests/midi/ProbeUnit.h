#pragma once
// An instrument that only collects the MIDI it is sent, for the main thread to read.
// It is placed in a slot without being installed in the engine, so nothing renders it.
#include <vector>

#include "platform/units/Unit.h"

namespace tb::test {

struct Message {
    uint8_t status, data1, data2;
    bool operator==(const Message&) const = default;
};

class ProbeUnit : public platform::Unit {
public:
    ProbeUnit() : Unit(0, 1) {}
    platform::Status render(platform::RenderFlags*, const platform::TimeStamp&, uint32_t, uint32_t,
                            platform::BufferList&) override {
        return platform::status::ok;
    }
    // The messages received since the last call, in order.
    std::vector<Message> take() {
        std::vector<Message> out;
        platform::MidiEvent e;
        while (popMidi(e)) out.push_back({e.status, e.data1, e.data2});
        return out;
    }
};

// Sustain off and all notes off (and all sound off for a panic) on every channel.
inline std::vector<Message> silence(bool panic) {
    std::vector<Message> out;
    for (int s = 0xB0; s <= 0xBF; ++s) {
        out.push_back({uint8_t(s), 64, 0});
        out.push_back({uint8_t(s), 123, 0});
        if (panic) out.push_back({uint8_t(s), 120, 0});
    }
    return out;
}

}  // namespace tb::test
