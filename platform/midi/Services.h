#pragma once
// The MIDI services: one client with one input port "Keys", the sources that can be
// connected to it, and where received messages go. Backends: JACK MIDI and the ALSA
// sequencer together (system), and a scripted double for tests. Every call is made on
// the main thread and may block briefly on a server round trip; none is real-time.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/midi/Delivery.h"
#include "platform/midi/Parser.h"
#include "platform/units/Types.h"

namespace tb::platform::midi {

using Endpoint = uint32_t;  // a source; 0 = none

// Messages that arrived together, with the reference of the connection they came
// through. Called on a backend thread (never the audio thread).
using Receive = std::function<void(std::vector<Message> messages, int64_t reference)>;

class Services {
public:
    virtual ~Services() = default;

    // Fails when no MIDI system at all can be reached.
    virtual Status createClient(const std::string& name, uint32_t& client) = 0;
    // Messages a backend thread receives on the port go to `receive`; those JACK reads
    // in the process cycle go to the delivery instead.
    virtual Status createInputPort(uint32_t client, const std::string& name, Receive receive,
                                   uint32_t& port) = 0;
    // Connects a source; from now on what arrives carries `reference`.
    virtual Status connectSource(uint32_t port, Endpoint source, int64_t reference) = 0;
    virtual void disconnectSource(uint32_t port, Endpoint source) = 0;
    // What arrives from now on through connections made elsewhere (a patchbay's)
    // carries `reference`.
    virtual void setReference(int64_t reference) = 0;
    virtual void disposeClient(uint32_t client) = 0;

    // The sources as they are now; an endpoint keeps its number while it exists.
    virtual uint32_t sourceCount() = 0;
    virtual Endpoint source(uint32_t index) = 0;  // 0 when unavailable
    virtual std::optional<std::string> displayName(Endpoint source) = 0;

    // Where the JACK process cycle hands what it reads; an empty delivery stops it, and
    // returns once no cycle can still be using the old one.
    virtual void deliverTo(Delivery delivery) = 0;
};

}  // namespace tb::platform::midi
