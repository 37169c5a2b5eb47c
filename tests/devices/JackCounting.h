#pragma once
// Two JACK clients that measure a path through the server frame by frame: the source
// plays on both ports a value that encodes the number of each frame it has played,
// and the sink, later in the same cycle, decodes what reaches it, so a path's delay
// and any lost, repeated or altered frame show. Frames are counted by the clients'
// own cycles, not the server's frame time, which jumps when the server runs late.
// The values are multiples of 2^-13 below 1, exact through any unity gain.
#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tb::testing {

constexpr uint32_t countingPeriod = 4096;

inline float countingValue(uint64_t frame, int channel) {
    const uint32_t k = uint32_t(frame % countingPeriod);
    return float(channel == 0 ? k + 1 : countingPeriod - k) / 8192.f;
}

class CountingSource {
public:
    CountingSource() {
        client_ = jack_client_open("tonebench-counting-source", JackNoStartServer, nullptr);
        if (!client_) return;
        for (int c = 0; c < 2; ++c)
            ports_[c] = jack_port_register(client_, ("out_" + std::to_string(c + 1)).c_str(),
                                           JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &CountingSource::process, this);
        jack_activate(client_);
    }
    ~CountingSource() {
        if (client_) jack_client_close(client_);
    }
    bool open() const { return client_ != nullptr; }
    jack_client_t* handle() const { return client_; }
    std::string port(int c) const { return jack_port_name(ports_[c]); }
    bool connect(const std::string& from, const std::string& to) {
        return jack_connect(client_, from.c_str(), to.c_str()) == 0;
    }
    // Frames played so far, this cycle's included once the source has run in it.
    uint64_t played() const { return played_.load(); }

private:
    static int process(jack_nframes_t n, void* self) {
        auto& s = *static_cast<CountingSource*>(self);
        const uint64_t first = s.played_.load();
        for (int c = 0; c < 2; ++c) {
            auto* out = static_cast<float*>(jack_port_get_buffer(s.ports_[c], n));
            for (jack_nframes_t i = 0; i < n; ++i) out[i] = countingValue(first + i, c);
        }
        s.played_.store(first + n);
        return 0;
    }
    jack_client_t* client_ = nullptr;
    jack_port_t* ports_[2] = {};
    std::atomic<uint64_t> played_{0};
};

// Keeps the delay of every frame it hears (or -1 for a value that encodes no frame
// of the right channel), until `capacity` frames have been heard. A cycle in which the
// source did not run exactly once since the sink's last one (the server ran late)
// cannot be measured: its frames are kept as `unmeasured`.
class CountingSink {
public:
    static constexpr int64_t unmeasured = -2;

    CountingSink(const CountingSource& source, size_t capacity) : source_(source), delays_(capacity, 0) {
        client_ = jack_client_open("tonebench-counting-sink", JackNoStartServer, nullptr);
        if (!client_) return;
        for (int c = 0; c < 2; ++c)
            ports_[c] = jack_port_register(client_, ("in_" + std::to_string(c + 1)).c_str(),
                                           JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &CountingSink::process, this);
        jack_set_xrun_callback(client_, &CountingSink::xrun, this);
        jack_activate(client_);
    }
    ~CountingSink() {
        if (client_) jack_client_close(client_);
    }
    bool open() const { return client_ != nullptr; }
    std::string port(int c) const { return jack_port_name(ports_[c]); }
    // Starts keeping from the next cycle on.
    void listen() { listening_ = true; }
    size_t heard() const { return heard_.load(); }
    bool full() const { return heard_.load() >= delays_.size(); }
    // Cycles the server reported late while listening: a client it skipped, ours too,
    // loses frames, which moves every later frame's delay.
    int xruns() const { return xruns_.load(); }
    // The delays, in frames modulo the counting period; read once full.
    const std::vector<int64_t>& delays() const { return delays_; }

private:
    static int xrun(void* self) {
        auto& s = *static_cast<CountingSink*>(self);
        if (s.listening_.load()) s.xruns_.fetch_add(1);
        return 0;
    }
    static int process(jack_nframes_t n, void* self) {
        auto& s = *static_cast<CountingSink*>(self);
        const uint64_t played = s.source_.played();
        const bool measured = played == s.lastPlayed_ + n;
        s.lastPlayed_ = played;
        if (!s.listening_.load()) return 0;
        const uint64_t first = played - n;  // the source's frames of this cycle
        const auto* left = static_cast<const float*>(jack_port_get_buffer(s.ports_[0], n));
        const auto* right = static_cast<const float*>(jack_port_get_buffer(s.ports_[1], n));
        size_t h = s.heard_.load();
        for (jack_nframes_t i = 0; i < n && h < s.delays_.size(); ++i, ++h) {
            const float l = left[i] * 8192.f, r = right[i] * 8192.f;
            const bool valid = l >= 1 && l <= countingPeriod && l == std::floor(l) &&
                               l + r == countingPeriod + 1;
            const int64_t sent = int64_t(l) - 1;
            const int64_t now = int64_t((first + i) % countingPeriod);
            s.delays_[h] = !measured ? unmeasured : valid ? (now - sent + countingPeriod) % countingPeriod : -1;
        }
        s.heard_.store(h);
        return 0;
    }
    const CountingSource& source_;
    jack_client_t* client_ = nullptr;
    jack_port_t* ports_[2] = {};
    std::vector<int64_t> delays_;
    std::atomic<bool> listening_{false};
    uint64_t lastPlayed_ = 0;  // the sink's thread only
    std::atomic<size_t> heard_{0};
    std::atomic<int> xruns_{0};
};

}  // namespace tb::testing
