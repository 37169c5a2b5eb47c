#include "platform/audio/jack/JackClient.h"

#include "platform/audio/AudioThread.h"

#include <jack/midiport.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace tb::platform::audio {

std::shared_ptr<JackClient> JackClient::open(const char* name,
                                             const std::optional<std::string>& server) {
    jack_status_t status{};
    const auto options = JackOptions(JackNoStartServer | (server ? JackServerName : 0));
    jack_client_t* handle = server ? jack_client_open(name, options, &status, server->c_str())
                                   : jack_client_open(name, options, &status);
    if (!handle) return nullptr;
    std::shared_ptr<JackClient> client(new JackClient(handle));
    for (int c = 0; c < 2; ++c) {
        const std::string port = "out_" + std::to_string(c + 1);
        client->outputs_[c] =
            jack_port_register(handle, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!client->outputs_[c]) return nullptr;
    }
    jack_set_thread_init_callback(handle, [](void*) { prepareAudioThread(); }, nullptr);
    client->keys_ = jack_port_register(handle, keysPort, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (!client->keys_) return nullptr;
    jack_set_process_callback(handle, &JackClient::process, client.get());
    jack_set_port_connect_callback(handle, &JackClient::portConnected, client.get());
    jack_on_shutdown(handle, &JackClient::shutdown, client.get());
    if (jack_activate(handle) != 0) return nullptr;
    return client;
}

// libjack crashes when closing a client whose server has died, so such a handle is
// left behind; its thread has ended with the server.
JackClient::~JackClient() {
    if (!dead_.load()) jack_client_close(client_);
}

std::string JackClient::outputPortName(int channel) const {
    return jack_port_name(outputs_[channel]);
}

std::string JackClient::inputPortName(uint32_t index) const {
    return jack_port_name(inputs_[index]);
}

bool JackClient::claimOutput() { return !outputClaimed_.exchange(true); }
void JackClient::releaseOutput() { outputClaimed_ = false; }
bool JackClient::claimInput() { return !inputClaimed_.exchange(true); }
void JackClient::releaseInput() { inputClaimed_ = false; }

void JackClient::publishOutput(const OutputRoute& route) {
    withdrawOutput();
    render_.route = route;
    render_.sampleTime = 0;
    publishedRender_.store(&render_);
}

void JackClient::withdrawOutput() {
    publishedRender_.store(nullptr);
    waitForCycle();
}

bool JackClient::publishInput(const InputRoute& route, uint32_t channels) {
    withdrawInput();
    channels = std::min(channels, maxInputs);
    for (; registeredInputs_ < channels; ++registeredInputs_) {
        const std::string port = "in_" + std::to_string(registeredInputs_ + 1);
        inputs_[registeredInputs_] =
            jack_port_register(client_, port.c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (!inputs_[registeredInputs_]) return false;
    }
    capture_.route = route;
    capture_.count = channels;
    capture_.sampleTime = 0;
    publishedCapture_.store(&capture_);
    return true;
}

void JackClient::withdrawInput() {
    publishedCapture_.store(nullptr);
    waitForCycle();
}

void JackClient::deliverKeys(const midi::Delivery& delivery) {
    publishedKeys_.store(nullptr);
    waitForCycle();
    keysDelivery_ = delivery;
    if (delivery.deliver) publishedKeys_.store(&keysDelivery_);
}

// Marked before connecting, so that the first cycle with the connection reads what it
// carries: the server's notice of it comes a little later.
int JackClient::connectToKeys(const std::string& source) {
    keysConnecting_.fetch_add(1);
    keysConnected_.store(true);
    const int result = jack_connect(client_, source.c_str(), jack_port_name(keys_));
    keysConnecting_.fetch_sub(1);
    return result;
}

bool JackClient::shareTransport(TransportMode mode, const TransportLink& link) {
    publishedTransport_.store(nullptr);
    waitForCycle();
    if (transportMode_ == TransportMode::lead && mode != TransportMode::lead) jack_release_timebase(client_);
    transportMode_ = TransportMode::off;
    transportLeads_.store(false);
    if (mode == TransportMode::off || !link.follow || !link.tempo) return mode == TransportMode::off;
    transportLink_ = link;
    timebase_ = {};
    if (mode == TransportMode::lead && jack_set_timebase_callback(client_, 0, &JackClient::timebase, this) != 0)
        return false;
    transportMode_ = mode;
    transportLeads_.store(mode == TransportMode::lead);
    publishedTransport_.store(&transportLink_);
    return true;
}

// JACK counts beats of the bar from 1 and ticks within the beat; the engine counts
// beats from the start. Leading, the beat is the one this client's bar, beat and tick
// were made from, not their truncation, as long as they are still its own.
void JackClient::readTransport(const TransportLink& link) {
    jack_position_t position{};
    const jack_transport_state_t state = jack_transport_query(client_, &position);
    TransportPosition p;
    p.rolling = state == JackTransportRolling;
    p.frame = position.frame;
    if ((position.valid & JackPositionBBT) && position.beats_per_minute > 0 && position.ticks_per_beat > 0) {
        p.hasTempo = true;
        p.bpm = position.beats_per_minute;
        p.beatPrecision = 1.0 / position.ticks_per_beat;
        p.beat = (position.bar - 1) * double(position.beats_per_bar) + (position.beat - 1) +
                 position.tick * p.beatPrecision;
        const Timebase& t = timebase_;
        if (transportLeads_.load() && t.valid && position.frame_rate > 0) {
            const double exact = t.beat + (double(position.frame) - t.frame) * t.bpm / (60.0 * position.frame_rate);
            if (exact - p.beat > -1e-9 && exact - p.beat < p.beatPrecision + 1e-9) {
                p.beat = exact;
                p.beatPrecision = 0;
            }
        }
    }
    link.follow(link.context, p);
}

// The timebase master's callback, on the process thread after the cycle: the bar,
// beat and tick of `position->frame` at the rack's tempo. A relocation counts from
// frame 0 at the present tempo, so "bar 1" is always frame 0; a tempo change while
// rolling bends the grid from where it happens.
void JackClient::timebase(jack_transport_state_t, jack_nframes_t, jack_position_t* position, int moved,
                          void* self) {
    auto& c = *static_cast<JackClient*>(self);
    const TransportLink* link = c.publishedTransport_.load();
    if (!link || position->frame_rate == 0) return;
    const double bpm = link->tempo(link->context);
    const double perFrame = 1.0 / (60.0 * position->frame_rate);
    Timebase& t = c.timebase_;
    const double frame = position->frame;
    if (moved || !t.valid) t = {true, frame, frame * bpm * perFrame, bpm};
    else if (bpm != t.bpm) t = {true, frame, t.beat + (frame - t.frame) * t.bpm * perFrame, bpm};
    constexpr int32_t beatsPerBar = 4;
    constexpr double ticksPerBeat = 1920;
    const double beats = t.beat + (frame - t.frame) * bpm * perFrame;
    const double whole = std::floor(beats);
    const auto bar = int32_t(whole / beatsPerBar);
    position->valid = JackPositionBBT;
    position->bar = bar + 1;
    position->beat = int32_t(whole - double(bar) * beatsPerBar) + 1;
    position->tick = std::min(int32_t((beats - whole) * ticksPerBeat), int32_t(ticksPerBeat) - 1);
    position->bar_start_tick = double(bar) * beatsPerBar * ticksPerBeat;
    position->beats_per_bar = beatsPerBar;
    position->beat_type = 4;
    position->ticks_per_beat = ticksPerBeat;
    position->beats_per_minute = bpm;
}

bool JackClient::isKeys(jack_port_id_t id) const {
    const jack_port_t* port = jack_port_by_id(client_, id);
    return port && (port == keys_ || std::strcmp(jack_port_name(port), jack_port_name(keys_)) == 0);
}

// JACK's notification thread, for every connection made or broken in the server:
// patchbays connect Keys without the program. The connections are counted from the
// notices, not read from the server's graph: a notice can come before the graph that
// holds its change is in use, and reading then would miss the connection for good.
// Only a notice that leaves Keys unconnected clears the mark, so a mark set for a
// connection under way stands.
void JackClient::portConnected(jack_port_id_t a, jack_port_id_t b, int connected, void* self) {
    auto& c = *static_cast<JackClient*>(self);
    if (!c.isKeys(a) && !c.isKeys(b)) return;
    c.keysConnections_ = connected ? c.keysConnections_ + 1 : std::max(0, c.keysConnections_ - 1);
    if (c.keysConnections_ > 0) c.keysConnected_.store(true);
    else if (c.keysConnecting_.load() == 0) c.keysConnected_.store(false);
    c.keysNotices_.fetch_add(1);
}

// A cycle that began before the route was withdrawn may still use it: wait for it to
// end. A dead server runs no more cycles, so the wait is bounded.
void JackClient::waitForCycle() {
    const uint64_t seen = cycle_.load();
    if (seen % 2 == 0) return;
    for (int i = 0; i < 20000 && cycle_.load() == seen; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Each message is stamped with the render time of its own frame when this cycle
// also renders the output, so it plays on that frame.
void JackClient::readKeys(jack_nframes_t frames) {
    void* buffer = jack_port_get_buffer(keys_, frames);
    const uint32_t count = jack_midi_get_event_count(buffer);
    const midi::Delivery* delivery = publishedKeys_.load();
    if (count == 0 || !delivery) return;
    const Render* out = publishedRender_.load();
    const double base = out ? out->sampleTime : std::nan("");
    const int64_t reference = keysReference_.load();
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0) continue;
        keysParser_.event(event.buffer, event.size, [&](const midi::Message& message) {
            delivery->deliver(delivery->context, message, reference, base + event.time);
        });
    }
}

int JackClient::process(jack_nframes_t frames, void* self) {
    auto& c = *static_cast<JackClient*>(self);
    c.cycle_.fetch_add(1);
    if (c.keysConnected_.load()) c.readKeys(frames);
    if (const TransportLink* link = c.publishedTransport_.load()) c.readTransport(*link);
    const uint64_t host = hostNanoseconds();
    if (Capture* in = c.publishedCapture_.load()) {
        for (uint32_t i = 0; i < in->count; ++i)
            in->buffers[i] = {1, frames * 4, jack_port_get_buffer(c.inputs_[i], frames)};
        BufferList list{in->count, in->buffers};
        TimeStamp time{in->sampleTime, host, 1};
        in->route.proc(in->route.device, &time, &list, &time, nullptr, &time, in->route.context);
        in->sampleTime += frames;
    }
    auto* left = static_cast<float*>(jack_port_get_buffer(c.outputs_[0], frames));
    auto* right = static_cast<float*>(jack_port_get_buffer(c.outputs_[1], frames));
    if (Render* out = c.publishedRender_.load()) {
        renderRoute(out->route, left, right, frames, out->sampleTime, host);
    } else {
        std::memset(left, 0, frames * sizeof(float));
        std::memset(right, 0, frames * sizeof(float));
    }
    c.cycle_.fetch_add(1);
    return 0;
}

void JackClient::shutdown(void* self) { static_cast<JackClient*>(self)->dead_ = true; }

}  // namespace tb::platform::audio
