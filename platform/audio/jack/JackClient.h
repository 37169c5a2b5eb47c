#pragma once
// Tonebench's one connection to a JACK server and its process cycle. The cycle reads
// the published routes through atomics: the MIDI input port "Keys" first while
// anything is connected to it (so its notes play in this cycle's block), then
// capture, then render into the two output ports. It never allocates or locks.
#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/Backend.h"
#include "platform/audio/Transport.h"
#include "platform/midi/Delivery.h"

namespace tb::platform::audio {

class JackClient {
public:
    // Capture ports beyond this many channels of a device are not connected.
    static constexpr uint32_t maxInputs = 64;
    static constexpr const char* keysPort = "Keys";

    // Nothing when no server answers; never starts one.
    static std::shared_ptr<JackClient> open(const char* name, const std::optional<std::string>& server);
    ~JackClient();
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    bool alive() const { return !dead_.load(); }
    jack_client_t* handle() const { return client_; }
    std::string outputPortName(int channel) const;
    std::string inputPortName(uint32_t index) const;

    // One render route and one capture route at a time; false when taken.
    bool claimOutput();
    void releaseOutput();
    bool claimInput();
    void releaseInput();

    // Publishing makes the next cycle use the route; withdrawing returns once no cycle
    // can still be using it.
    void publishOutput(const OutputRoute& route);
    void withdrawOutput();
    // Registers input ports as needed (on this thread); false when they cannot be made.
    bool publishInput(const InputRoute& route, uint32_t channels);
    void withdrawInput();

    // Where the Keys port's messages go, and the reference they carry; main thread.
    void deliverKeys(const midi::Delivery& delivery);
    void setKeysReference(int64_t reference) { keysReference_.store(reference); }
    std::string keysPortName() const { return jack_port_name(keys_); }
    // Connects a JACK MIDI output to Keys: jack_connect's result. Main thread; blocks
    // on the server.
    int connectToKeys(const std::string& source);
    // How many notices of connections to or from Keys the client has taken. Any
    // thread, never blocks: tests wait on it for the server's notice.
    uint64_t keysNotices() const { return keysNotices_.load(); }

    // JACK's transport: while following or leading, each cycle hands its position to
    // `link` before it renders; leading also makes this client the timebase master.
    // Main thread; blocks on the server; false (and off) when JACK refuses the timebase.
    bool shareTransport(TransportMode mode, const TransportLink& link);

private:
    struct Render {
        OutputRoute route;
        double sampleTime = 0;
    };
    struct Capture {
        InputRoute route;
        uint32_t count = 0;
        double sampleTime = 0;
        AudioBuffer buffers[maxInputs];
    };

    explicit JackClient(jack_client_t* client) : client_(client) {}
    static int process(jack_nframes_t frames, void* self);
    static void shutdown(void* self);
    static void portConnected(jack_port_id_t a, jack_port_id_t b, int connected, void* self);
    bool isKeys(jack_port_id_t id) const;
    void waitForCycle();
    void readKeys(jack_nframes_t frames);
    void readTransport(const TransportLink& link);
    static void timebase(jack_transport_state_t state, jack_nframes_t frames, jack_position_t* position,
                         int moved, void* self);

    // Where the bar/beat this client publishes as timebase master starts: beats grow
    // from `beat` at `frame` at `bpm`. Process thread only.
    struct Timebase {
        bool valid = false;
        double frame = 0;
        double beat = 0;
        double bpm = 0;
    };

    jack_client_t* client_;
    jack_port_t* outputs_[2] = {};
    jack_port_t* inputs_[maxInputs] = {};
    jack_port_t* keys_ = nullptr;
    midi::Delivery keysDelivery_;
    std::atomic<const midi::Delivery*> publishedKeys_{nullptr};
    std::atomic<int64_t> keysReference_{0};
    midi::Parser keysParser_;  // process thread only
    // Whether anything may be connected to Keys: a cycle reads the port only then,
    // for looking it up is most of what a cycle at rest costs.
    std::atomic<bool> keysConnected_{false};
    std::atomic<int> keysConnecting_{0};  // connections to Keys under way
    int keysConnections_ = 0;             // the notification thread's count
    std::atomic<uint64_t> keysNotices_{0};
    TransportLink transportLink_;
    std::atomic<const TransportLink*> publishedTransport_{nullptr};
    TransportMode transportMode_ = TransportMode::off;  // main thread
    std::atomic<bool> transportLeads_{false};           // the process thread's copy
    Timebase timebase_;
    uint32_t registeredInputs_ = 0;
    Render render_;
    Capture capture_;
    std::atomic<Render*> publishedRender_{nullptr};
    std::atomic<Capture*> publishedCapture_{nullptr};
    std::atomic<uint64_t> cycle_{0};  // odd while a process cycle runs
    std::atomic<bool> dead_{false};
    std::atomic<bool> outputClaimed_{false};
    std::atomic<bool> inputClaimed_{false};
};

}  // namespace tb::platform::audio
