#pragma once
// Tonebench's ALSA sequencer client: lists the readable ports of other clients,
// subscribes one to our writable port, and reads what arrives on its own thread,
// decoding events to bytes for the shared parser.
#include <alsa/asoundlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/Services.h"

namespace tb::platform::midi {

class AlsaSequencer {
public:
    // Nothing when the sequencer cannot be opened (no /dev/snd/seq, say).
    static std::unique_ptr<AlsaSequencer> open(const std::string& name);
    ~AlsaSequencer();
    AlsaSequencer(const AlsaSequencer&) = delete;
    AlsaSequencer& operator=(const AlsaSequencer&) = delete;

    struct Port {
        int client = 0;
        int port = 0;
        std::string name;
    };
    // Readable, subscribable ports of every other client, in the sequencer's order.
    std::vector<Port> readablePorts();

    // Makes the input port and starts reading; false when the port cannot be made.
    bool createPort(const std::string& name, Receive receive);
    bool connect(int client, int port);
    void disconnect(int client, int port);
    void setReference(int64_t reference) { reference_.store(reference); }

private:
    explicit AlsaSequencer(snd_seq_t* seq) : seq_(seq) {}
    void run();

    snd_seq_t* seq_;
    int port_ = -1;
    int wake_ = -1;  // an eventfd that ends the reading thread
    Receive receive_;
    std::atomic<int64_t> reference_{0};
    std::thread reader_;
};

}  // namespace tb::platform::midi
