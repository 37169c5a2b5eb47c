#pragma once
// JACK clients and an instrument that show where notes land: a sender that plays
// scheduled MIDI events at exact server frames, a listener that records the frames
// of the clicks it hears, and an instrument that clicks on the frame of each note-on.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/units/Unit.h"

namespace tb::test {

// Writes a single sample of velocity / 127 on the frame of each note-on, else silence.
class ClickUnit : public platform::Unit {
public:
    ClickUnit() : Unit(0, 1) {}
    platform::Status render(platform::RenderFlags*, const platform::TimeStamp&, uint32_t, uint32_t frames,
                            platform::BufferList& list) override {
        for (uint32_t c = 0; c < list.count; ++c) std::memset(list.buffers[c].data, 0, frames * 4);
        platform::MidiEvent e;
        while (popMidi(e)) {
            if ((e.status & 0xF0) != 0x90 || e.data2 == 0 || e.offset >= frames) continue;
            for (uint32_t c = 0; c < list.count; ++c)
                static_cast<float*>(list.buffers[c].data)[e.offset] = e.data2 / 127.0f;
        }
        return platform::status::ok;
    }
};

// One MIDI output port "notes" playing events at the server frames given.
class NoteSender {
public:
    struct Event {
        jack_nframes_t frame;
        uint8_t bytes[3];
    };

    explicit NoteSender(const char* name) {
        client_ = jack_client_open(name, JackNoStartServer, nullptr);
        if (!client_) return;
        port_ = jack_port_register(client_, "notes", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &NoteSender::process, this);
        jack_activate(client_);
    }
    ~NoteSender() {
        if (client_) jack_client_close(client_);
    }
    bool open() const { return client_ && port_; }
    jack_client_t* handle() const { return client_; }
    std::string port() const { return jack_port_name(port_); }

    // Plays `events` (server frames, rising) from now; the frames must lie ahead.
    void play(std::vector<Event> events) {
        playing_.store(false);
        while (inCycle_.load()) {
        }
        events_ = std::move(events);
        next_ = 0;
        sent_.store(0);
        playing_.store(true);
    }
    size_t sent() const { return sent_.load(); }
    jack_nframes_t now() const { return jack_frame_time(client_); }

private:
    static int process(jack_nframes_t n, void* self) {
        auto& s = *static_cast<NoteSender*>(self);
        s.inCycle_.store(true);
        void* buffer = jack_port_get_buffer(s.port_, n);
        jack_midi_clear_buffer(buffer);
        if (s.playing_.load()) {
            const jack_nframes_t start = jack_last_frame_time(s.client_);
            while (s.next_ < s.events_.size() && s.events_[s.next_].frame < start + n) {
                const Event& e = s.events_[s.next_++];
                if (e.frame >= start) jack_midi_event_write(buffer, e.frame - start, e.bytes, 3);
                s.sent_.fetch_add(1);
            }
        }
        s.inCycle_.store(false);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::vector<Event> events_;
    size_t next_ = 0;
    std::atomic<bool> playing_{false}, inCycle_{false};
    std::atomic<size_t> sent_{0};
};

// One audio input port "in" recording the server frame of every non-zero sample.
class OnsetListener {
public:
    static constexpr size_t capacity = 65536;

    explicit OnsetListener(const char* name) : onsets_(capacity) {
        client_ = jack_client_open(name, JackNoStartServer, nullptr);
        if (!client_) return;
        port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &OnsetListener::process, this);
        jack_set_xrun_callback(client_, &OnsetListener::xrun, this);
        jack_activate(client_);
    }
    ~OnsetListener() {
        if (client_) jack_client_close(client_);
    }
    bool open() const { return client_ && port_; }
    std::string port() const { return jack_port_name(port_); }
    bool listen(const std::string& from) { return jack_connect(client_, from.c_str(), port().c_str()) == 0; }

    std::vector<jack_nframes_t> onsets() const {
        const size_t n = std::min(count_.load(), capacity);
        return {onsets_.begin(), onsets_.begin() + long(n)};
    }
    void clear() { count_.store(0); }
    // The server frame just past the last cycle this listener has run.
    jack_nframes_t heardUntil() const { return heardUntil_.load(); }
    jack_nframes_t period() const { return jack_get_buffer_size(client_); }
    // Cycles the server missed (a loaded machine): what they carried is lost.
    int xruns() const { return xruns_.load(); }

private:
    static int xrun(void* self) {
        static_cast<OnsetListener*>(self)->xruns_.fetch_add(1);
        return 0;
    }
    static int process(jack_nframes_t n, void* self) {
        auto& l = *static_cast<OnsetListener*>(self);
        const auto* in = static_cast<const float*>(jack_port_get_buffer(l.port_, n));
        const jack_nframes_t start = jack_last_frame_time(l.client_);
        for (jack_nframes_t i = 0; i < n; ++i) {
            if (in[i] == 0.0f) continue;
            const size_t k = l.count_.load();
            if (k < capacity) l.onsets_[k] = start + i;
            l.count_.store(k + 1);
        }
        l.heardUntil_.store(start + n);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::vector<jack_nframes_t> onsets_;
    std::atomic<size_t> count_{0};
    std::atomic<jack_nframes_t> heardUntil_{0};
    std::atomic<int> xruns_{0};
};

// A client whose cycle can be held up, as a slow plug-in host holds up the server: a
// connection made meanwhile waits in the server's next graph, which is not in use
// until the held cycle ends.
class StallingClient {
public:
    explicit StallingClient(const char* name) {
        client_ = jack_client_open(name, JackNoStartServer, nullptr);
        if (!client_) return;
        jack_set_process_callback(client_, &StallingClient::process, this);
        jack_activate(client_);
    }
    ~StallingClient() {
        release();
        if (client_) jack_client_close(client_);
    }
    bool open() const { return client_ != nullptr; }
    void hold() { held_.store(true); }
    void release() { held_.store(false); }
    bool holding() const { return holding_.load(); }

private:
    static int process(jack_nframes_t, void* self) {
        auto& s = *static_cast<StallingClient*>(self);
        while (s.held_.load()) {
            s.holding_.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        s.holding_.store(false);
        return 0;
    }
    jack_client_t* client_ = nullptr;
    std::atomic<bool> held_{false}, holding_{false};
};

// `count` note-ons (each with its note-off 64 frames later), one every `period`
// frames with offsets that wander through the block, starting `lead` frames ahead.
inline std::vector<NoteSender::Event> noteStream(jack_nframes_t now, size_t count, jack_nframes_t period,
                                                 jack_nframes_t lead = 9600) {
    std::vector<NoteSender::Event> events;
    for (size_t i = 0; i < count; ++i) {
        const jack_nframes_t on = now + lead + jack_nframes_t(i) * period + jack_nframes_t(i * 37 % 251);
        events.push_back({on, {0x90, uint8_t(40 + i % 40), 100}});
        events.push_back({on + 64, {0x80, uint8_t(40 + i % 40), 0}});
    }
    return events;
}

inline std::vector<jack_nframes_t> noteOnFrames(const std::vector<NoteSender::Event>& events) {
    std::vector<jack_nframes_t> frames;
    for (const auto& e : events)
        if ((e.bytes[0] & 0xF0) == 0x90) frames.push_back(e.frame);
    return frames;
}

}  // namespace tb::test
