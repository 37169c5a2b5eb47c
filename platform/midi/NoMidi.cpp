/*
 * Stands in for a MIDI system: each call that returns a Status gives badDevice and leaves its
 * output arguments alone, and the rest report no sources or do nothing. The class holds no state,
 * so one object, built on the first noMidi() call, serves every caller.
 */
#include "platform/midi/NoMidi.h"

namespace tb::platform::midi {

namespace {

class NoMidi : public Services {
public:
    Status createClient(const std::string&, uint32_t&) override { return status::badDevice; }
    Status createInputPort(uint32_t, const std::string&, Receive, uint32_t&) override {
        return status::badDevice;
    }
    Status connectSource(uint32_t, Endpoint, int64_t) override { return status::badDevice; }
    void disconnectSource(uint32_t, Endpoint) override {}
    void setReference(int64_t) override {}
    void disposeClient(uint32_t) override {}
    uint32_t sourceCount() override { return 0; }
    Endpoint source(uint32_t) override { return 0; }
    std::optional<std::string> displayName(Endpoint) override { return std::nullopt; }
    void deliverTo(Delivery) override {}
};

}  // namespace

Services& noMidi() {
    static NoMidi none;
    return none;
}

}  // namespace tb::platform::midi
