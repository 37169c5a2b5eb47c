#pragma once
// The MIDI connection: the client, its input port "Keys" and the one connected
// source. Every message received goes, unchanged, to `handle` on the main thread
// unless it belongs to an earlier connection. What JACK reads on the Keys port skips
// the main thread: the engine plays it in the same cycle under the same generation
// rule. Main thread only.
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/midi/Services.h"

namespace tb::engine {
class Render;
}

namespace tb::midi {

class MidiInput : public std::enable_shared_from_this<MidiInput> {
public:
    // `engine` learns every generation, for the messages it plays itself.
    MidiInput(platform::midi::Services& services, engine::Render& engine);

    // Connects `source` (0: none) instead of the current one; the error's text on
    // failure, when no source is left connected.
    std::optional<QString> connect(platform::midi::Endpoint source);
    // At termination: what is still on its way is dropped; the client goes.
    void terminate();

    // The source menu's entries: each source with its display name, nothing when the
    // name cannot be read.
    struct Entry {
        platform::midi::Endpoint source;
        std::optional<std::string> name;
    };
    std::vector<Entry> sources();

    uint32_t client = 0;
    uint32_t port = 0;
    platform::midi::Endpoint source = 0;
    int64_t generation = 1;
    std::function<void(uint8_t status, uint8_t data1, uint8_t data2)> handle = [](uint8_t, uint8_t,
                                                                                   uint8_t) {};

private:
    void advance();
    void deliver(const std::vector<platform::midi::Message>& messages, int64_t reference);

    platform::midi::Services& services_;
    engine::Render& engine_;
};

}  // namespace tb::midi
