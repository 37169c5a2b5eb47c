/*
 * Receives MIDI through the ALSA sequencer. After open, createPort makes the input port and starts
 * a reader thread, and connect then subscribes that port to others found by readablePorts. The
 * thread polls the sequencer, turns events into wire bytes, runs them through a Parser and passes
 * each batch to the receiver with the current reference. An eventfd polled beside the sequencer
 * tells the thread to stop.
 */
#include "platform/midi/system/AlsaSequencer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tb::platform::midi {

std::unique_ptr<AlsaSequencer> AlsaSequencer::open(const std::string& name) {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return nullptr;
    snd_seq_set_client_name(seq, name.c_str());
    return std::unique_ptr<AlsaSequencer>(new AlsaSequencer(seq));
}

AlsaSequencer::~AlsaSequencer() {
    if (reader_.joinable()) {
        // The reader sleeps in poll without a timeout, so only the eventfd is sure to wake it. It
        // uses both wake_ and seq_, so it is joined before either is closed.
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(wake_, &one, sizeof one);
        reader_.join();
    }
    if (wake_ >= 0) close(wake_);
    snd_seq_close(seq_);
}

std::vector<AlsaSequencer::Port> AlsaSequencer::readablePorts() {
    std::vector<Port> ports;
    const int self = snd_seq_client_id(seq_);
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // The query returns the next client above the number set, so -1 starts from the first; ports
    // work the same way below.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq_, client) >= 0) {
        const int id = snd_seq_client_info_get_client(client);
        if (id == self || id == SND_SEQ_CLIENT_SYSTEM) continue;
        snd_seq_port_info_set_client(port, id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq_, port) >= 0) {
            const unsigned caps = snd_seq_port_info_get_capability(port);
            const unsigned wanted = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
            // A source must allow both reading and subscription by others, so one of the two bits
            // alone is not enough.
            if ((caps & wanted) != wanted || (caps & SND_SEQ_PORT_CAP_NO_EXPORT)) continue;
            ports.push_back({id, snd_seq_port_info_get_port(port), snd_seq_port_info_get_name(port)});
        }
    }
    return ports;
}

bool AlsaSequencer::createPort(const std::string& name, Receive receive) {
    // A second call succeeds but changes nothing: the first name and receiver stay.
    if (port_ >= 0) return true;
    const int port = snd_seq_create_simple_port(
        seq_, name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) return false;
    wake_ = eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) {
        snd_seq_delete_simple_port(seq_, port);
        return false;
    }
    // Set only once both the port and the eventfd exist, since connect and disconnect take a port_
    // of 0 or more as ready. The receiver is stored before the thread that calls it starts.
    port_ = port;
    receive_ = std::move(receive);
    reader_ = std::thread([this] { run(); });
    return true;
}

bool AlsaSequencer::connect(int client, int port) {
    return port_ >= 0 && snd_seq_connect_from(seq_, port_, client, port) >= 0;
}

void AlsaSequencer::disconnect(int client, int port) {
    if (port_ >= 0) snd_seq_disconnect_from(seq_, port_, client, port);
}

// Waits for events, decodes each to wire bytes and hands a batch over once the
// sequencer has nothing more queued.
void AlsaSequencer::run() {
    snd_midi_event_t* coder = nullptr;
    if (snd_midi_event_new(256, &coder) < 0) return;
    snd_midi_event_no_status(coder, 1);  // every event carries its status byte
    const int count = snd_seq_poll_descriptors_count(seq_, POLLIN);
    std::vector<pollfd> fds(size_t(count) + 1);
    snd_seq_poll_descriptors(seq_, fds.data(), unsigned(count), POLLIN);
    fds[size_t(count)] = {wake_, POLLIN, 0};
    Parser parser;
    unsigned char bytes[256];
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[size_t(count)].revents & POLLIN) break;
        std::vector<Message> batch;
        snd_seq_event_t* event = nullptr;
        int got;
        // The sequencer was opened non-blocking, so an empty queue ends this loop with an error.
        // -ENOSPC means the input queue overran and events were lost, so reading goes on with what
        // is left.
        while ((got = snd_seq_event_input(seq_, &event)) >= 0 || got == -ENOSPC) {
            if (!event) continue;
            const long size = snd_midi_event_decode(coder, bytes, sizeof bytes, event);
            if (size > 0) parser.event(bytes, size_t(size), [&](const Message& m) { batch.push_back(m); });
            snd_midi_event_reset_decode(coder);
            // Cleared so that a read that yields no event cannot leave the previous one to be
            // decoded again.
            event = nullptr;
        }
        if (!batch.empty()) receive_(std::move(batch), reference_.load());
    }
    snd_midi_event_free(coder);
}

}  // namespace tb::platform::midi
