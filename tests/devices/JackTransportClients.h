#pragma once
// JACK clients that drive and watch JACK's transport for tests: a timebase master
// with a tempo of the test's choosing, and a probe that hears the rack's output and
// reads the transport in the same cycle, so that every click it hears has its
// transport frame.
#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tb::testing {

// Publishes bar, beat and tick at `tempo`; a tempo change while rolling bends the grid
// at the first frame it applies to, which `anchor` then holds.
class TimebaseMaster {
public:
    struct Anchor {
        double frame = 0, beat = 0, bpm = 0;
    };

    explicit TimebaseMaster(double bpm) : tempo_(bpm) {
        client_ = jack_client_open("tonebench-timebase", JackNoStartServer, nullptr);
        if (!client_) return;
        jack_set_process_callback(client_, [](jack_nframes_t, void*) { return 0; }, nullptr);
        if (jack_activate(client_) != 0 || jack_set_timebase_callback(client_, 0, &TimebaseMaster::timebase, this) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~TimebaseMaster() { close(); }
    bool open() const { return client_ != nullptr; }
    void close() {
        if (client_) jack_client_close(client_);
        client_ = nullptr;
    }
    void setTempo(double bpm) { tempo_.store(bpm); }
    // Where the present tempo took over (the test's thread reads it once settled).
    Anchor anchor() const { return {anchorFrame_.load(), anchorBeat_.load(), anchorBpm_.load()}; }

private:
    static void timebase(jack_transport_state_t, jack_nframes_t, jack_position_t* pos, int moved, void* self) {
        auto& m = *static_cast<TimebaseMaster*>(self);
        const double bpm = m.tempo_.load(), frame = pos->frame, perFrame = 1.0 / (60.0 * pos->frame_rate);
        if (moved || m.bpm_ == 0) {
            m.setAnchor(frame, frame * bpm * perFrame, bpm);
        } else if (bpm != m.bpm_) {
            m.setAnchor(frame, m.beat_ + (frame - m.frame_) * m.bpm_ * perFrame, bpm);
        }
        const double beats = m.beat_ + (frame - m.frame_) * bpm * perFrame;
        const double whole = std::floor(beats);
        pos->valid = JackPositionBBT;
        pos->beats_per_bar = 4;
        pos->beat_type = 4;
        pos->ticks_per_beat = 1920;
        pos->beats_per_minute = bpm;
        pos->bar = int32_t(whole / 4) + 1;
        pos->beat = int32_t(whole) % 4 + 1;
        pos->tick = int32_t((beats - whole) * 1920);  // truncated, as most masters do
        pos->bar_start_tick = (pos->bar - 1) * 4 * 1920.0;
    }
    void setAnchor(double frame, double beat, double bpm) {
        frame_ = frame;
        beat_ = beat;
        bpm_ = bpm;
        anchorBeat_.store(beat);
        anchorBpm_.store(bpm);
        anchorFrame_.store(frame);
    }

    jack_client_t* client_ = nullptr;
    std::atomic<double> tempo_;
    double frame_ = 0, beat_ = 0, bpm_ = 0;  // the process thread's
    std::atomic<double> anchorFrame_{0}, anchorBeat_{0}, anchorBpm_{0};
};

class TransportProbe {
public:
    struct Reading {
        bool rolling = false, bbt = false;
        double frame = 0, bpm = 0;
        int32_t bar = 0, beat = 0, tick = 0;
    };
    // A click: its transport frame, and the frames of the cycles the server ran up to
    // it. A loaded server that wakes late moves its own frame count on by the cycles it
    // lost, which the rack never rendered: those count as xruns, not as frames.
    struct Onset {
        uint64_t frame = 0, time = 0;
    };
    static constexpr size_t capacity = 4096;

    TransportProbe() : onsets_(capacity) {
        client_ = jack_client_open("tonebench-transport-probe", JackNoStartServer, nullptr);
        if (!client_) return;
        port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &TransportProbe::process, this);
        jack_set_xrun_callback(client_, [](void* self) {
            static_cast<TransportProbe*>(self)->xruns_.fetch_add(1);
            return 0;
        }, this);
        jack_activate(client_);
    }
    ~TransportProbe() {
        if (client_) jack_client_close(client_);
    }
    bool open() const { return client_ && port_; }
    bool listen(const std::string& from) {
        return jack_connect(client_, from.c_str(), jack_port_name(port_)) == 0;
    }
    // The clicks heard since the last clear.
    std::vector<Onset> onsets() const {
        const size_t n = std::min(count_.load(), capacity);
        return {onsets_.begin(), onsets_.begin() + long(n)};
    }
    void clear() { count_.store(0); }
    int xruns() const { return xruns_.load(); }
    Reading reading() const {
        Reading r;
        r.rolling = rolling_.load();
        r.bbt = bbt_.load();
        r.frame = frame_.load();
        r.bpm = bpm_.load();
        const int64_t bbt = packed_.load();
        r.bar = int32_t(bbt >> 32);
        r.beat = int32_t((bbt >> 16) & 0xffff);
        r.tick = int32_t(bbt & 0xffff);
        return r;
    }

private:
    static int process(jack_nframes_t n, void* self) {
        auto& p = *static_cast<TransportProbe*>(self);
        jack_position_t pos{};
        const bool rolling = jack_transport_query(p.client_, &pos) == JackTransportRolling;
        const jack_nframes_t now = jack_last_frame_time(p.client_);
        if (p.ran_ > 0 && now != p.serverFrame_ + n) p.xruns_.fetch_add(1);
        p.serverFrame_ = now;
        const auto* in = static_cast<const float*>(jack_port_get_buffer(p.port_, n));
        for (jack_nframes_t i = 0; i < n; ++i) {
            if (in[i] == 0.0f) continue;
            const size_t k = p.count_.load();
            if (k < capacity) p.onsets_[k] = {uint64_t(pos.frame) + i, p.ran_ + i};
            p.count_.store(k + 1);
        }
        p.ran_ += n;
        p.bbt_.store(pos.valid & JackPositionBBT);
        p.bpm_.store(pos.beats_per_minute);
        p.packed_.store(int64_t(pos.bar) << 32 | int64_t(pos.beat) << 16 | int64_t(pos.tick));
        p.frame_.store(pos.frame);
        p.rolling_.store(rolling);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    std::vector<Onset> onsets_;
    std::atomic<size_t> count_{0};
    std::atomic<int> xruns_{0};
    uint64_t ran_ = 0;                // process thread only
    jack_nframes_t serverFrame_ = 0;  // process thread only
    std::atomic<bool> rolling_{false}, bbt_{false};
    std::atomic<double> frame_{0}, bpm_{0};
    std::atomic<int64_t> packed_{0};
};

// Runs Debian's jack_transport with one command, as a player at its prompt would.
inline bool jackTransport(const std::string& command) {
    const std::string line = "printf '%s\\n' '" + command + "' | jack_transport >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

}  // namespace tb::testing
