/*
 * Runs a small JACK client on an already running server, so that a test can feed a signal into the
 * graph and hear what comes out. The test's thread and JACK's process thread share only atomics:
 * levels go in, the last samples and a cycle count come back. A test checks open() first, then
 * connects the ports, then waits for a value to arrive, since a new level is heard only after
 * later cycles.
 */
#pragma once
// A second JACK client for tests: plays constant levels from its feed ports and keeps
// the latest sample its monitor ports received.
#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace tb::testing {

class JackTestClient {
public:
    explicit JackTestClient(const char* name = "tonebench-probe") {
        client_ = jack_client_open(name, JackNoStartServer, nullptr);
        if (!client_) return;
        for (int c = 0; c < 2; ++c) {
            feeds_[c] = jack_port_register(client_, ("feed_" + std::to_string(c + 1)).c_str(),
                                           JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            monitors_[c] = jack_port_register(client_, ("monitor_" + std::to_string(c + 1)).c_str(),
                                              JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        }
        // The callback is set before activation, as JACK requires, and gets a raw pointer to this
        // object, so the object must stay in place until the client is closed.
        jack_set_process_callback(client_, &JackTestClient::process, this);
        jack_activate(client_);
    }
    ~JackTestClient() {
        if (client_) jack_client_close(client_);
    }

    bool open() const { return client_ != nullptr; }
    jack_client_t* handle() const { return client_; }
    void feed(int channel, float level) { levels_[channel] = level; }
    float heard(int channel) const { return heard_[channel].load(); }
    uint64_t cycles() const { return cycles_.load(); }
    // Needs an open client: the port pointers stay null if opening failed.
    std::string feedPort(int channel) const { return jack_port_name(feeds_[channel]); }
    std::string monitorPort(int channel) const { return jack_port_name(monitors_[channel]); }

    bool connect(const std::string& from, const std::string& to) {
        return jack_connect(client_, from.c_str(), to.c_str()) == 0;
    }
    // An unknown port name also gives false, so a wait for a disconnection ends too when the port
    // itself is gone.
    bool connected(const std::string& port, const std::string& other) const {
        jack_port_t* p = jack_port_by_name(client_, port.c_str());
        return p && jack_port_connected_to(p, other.c_str());
    }

private:
    static int process(jack_nframes_t n, void* self) {
        auto& t = *static_cast<JackTestClient*>(self);
        for (int c = 0; c < 2; ++c) {
            auto* out = static_cast<float*>(jack_port_get_buffer(t.feeds_[c], n));
            // Read once per cycle, so a block holds one level even if feed() changes it meanwhile.
            const float level = t.levels_[c].load();
            for (jack_nframes_t i = 0; i < n; ++i) out[i] = level;
            auto* in = static_cast<const float*>(jack_port_get_buffer(t.monitors_[c], n));
            // Keeps one sample per block, such as in[255] of 256 frames; n must be at least 1.
            t.heard_[c] = in[n - 1];
        }
        t.cycles_.fetch_add(1);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* feeds_[2] = {};
    jack_port_t* monitors_[2] = {};
    std::atomic<float> levels_[2] = {0.f, 0.f};
    std::atomic<float> heard_[2] = {0.f, 0.f};
    std::atomic<uint64_t> cycles_{0};
};

}  // namespace tb::testing
