#pragma once
// The MIDI services the program runs on: the JACK MIDI output ports of other clients
// (physical ones included) and, where the ALSA sequencer exists, its readable ports.
// Our port "Keys" is the JACK client's MIDI input port and an ALSA sequencer port of
// the same name. JACK messages reach the engine in the process cycle; sequencer
// messages come from the sequencer's reading thread.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/midi/Services.h"

namespace tb::platform::audio {
class JackBackend;
}

namespace tb::platform::midi {

class AlsaSequencer;

class SystemMidi : public Services {
public:
    explicit SystemMidi(audio::JackBackend& jack);
    ~SystemMidi() override;

    Status createClient(const std::string& name, uint32_t& client) override;
    Status createInputPort(uint32_t client, const std::string& name, Receive receive,
                           uint32_t& port) override;
    Status connectSource(uint32_t port, Endpoint source, int64_t reference) override;
    void disconnectSource(uint32_t port, Endpoint source) override;
    void setReference(int64_t reference) override;
    void disposeClient(uint32_t client) override;
    uint32_t sourceCount() override;
    Endpoint source(uint32_t index) override;
    std::optional<std::string> displayName(Endpoint source) override;
    void deliverTo(Delivery delivery) override;

private:
    struct Source {
        std::string key;   // "jack:<port>" or "alsa:<client>:<port>"
        std::string name;  // what the menu shows
        bool jack = false;
        std::string jackPort;
        int client = 0, port = 0;
    };
    Endpoint endpointFor(Source source);
    const Source* find(Endpoint endpoint) const;
    AlsaSequencer* sequencer();

    audio::JackBackend& jack_;
    std::unique_ptr<AlsaSequencer> alsa_;
    bool alsaTried_ = false;
    std::map<Endpoint, Source> known_;
    std::map<std::string, Endpoint> byKey_;
    std::vector<Endpoint> listed_;
    Endpoint next_ = 1;
};

}  // namespace tb::platform::midi
