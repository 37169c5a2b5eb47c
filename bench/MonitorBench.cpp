// Input-to-output delay of a monitoring track, in frames. On a private jackd (one
// clock: capture and render in the same cycle) it is measured frame by frame with a
// counting signal, at 64, 256 and 1024 frames. With an input on a second clock it is
// measured in simulated time, where both clocks are ours, once the drift correction
// has settled. Each
// case prints "monitor delay frames: ..." with the fill target the engine settles at.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "devices/Enumeration.h"
#include "devices/JackCounting.h"
#include "devices/Settings.h"
#include "platform/audio/jack/JackBackend.h"
#include "platform/audio/scripted/ScriptedDeviceLayer.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/units/Registry.h"
#include "rack/Rack.h"

namespace {

using namespace tb;
using namespace tb::platform::audio;
using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::optional<Device> find(DeviceLayer& layer, const std::string& uid) {
    if (auto devices = scanDevices(layer, {}))
        for (const Device& d : *devices)
            if (d.uid == uid) return d;
    return std::nullopt;
}

// A rack monitoring `input` channels 1/2 on track 0 through `output`.
std::shared_ptr<Rack> monitoringRack(DeviceLayer& layer, platform::Registry& registry,
                                     const Device& input, const Device& output) {
    auto rack = Rack::create(engine::Render::create(layer), registry);
    rack->output = output;
    rack->useInput(input);
    rack->sources[0] = Source{0, 1};
    rack->engine->level(1, 0, 0);
    rack->engine->level(1, 0, engine::masterStrip);
    rack->startEngine();
    return rack;
}

void jackCases(const char* script) {
    const std::string server = "tonebench-bench-monitor-" + std::to_string(getpid());
    const std::string pidfile = "/tmp/" + server + ".pid";
    if (std::system(("bash " + std::string(script) + " start " + server + " " + pidfile).c_str()) != 0) {
        std::printf("monitor delay frames: no private jackd could be started\n");
        return;
    }
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    {
        std::vector<std::unique_ptr<Backend>> backends;
        backends.push_back(std::make_unique<JackBackend>());
        SystemDeviceLayer layer(std::move(backends));
        platform::Registry registry{{}};
        for (uint32_t buffer : {64u, 256u, 1024u}) {
            auto jack = find(layer, "jack:system");
            if (!jack || writeDeviceProperty(layer, jack->id, selector::bufferSize, buffer) != 0 ||
                !waitFor([&] { return find(layer, "jack:system")->buffer == buffer; })) {
                std::printf("monitor delay frames: JACK at %u frames unavailable\n", buffer);
                continue;
            }
            jack = find(layer, "jack:system");
            auto rack = monitoringRack(layer, registry, *jack, *jack);
            tb::testing::CountingSource source;
            tb::testing::CountingSink sink(source, 96000);
            bool connected = true;
            for (int c = 0; c < 2; ++c) {
                connected = source.connect(source.port(c), "Tonebench:in_" + std::to_string(c + 1)) &&
                            source.connect("Tonebench:out_" + std::to_string(c + 1), sink.port(c)) && connected;
            }
            if (!connected) std::printf("    (a connection to Tonebench failed)\n");
            const uint64_t from = rack->engine->rendered();
            if (!rack->running ||
                !waitFor([&] { return rack->engine->consumed() > 0 && rack->engine->rendered() > from + 8 * buffer; })) {
                std::printf("monitor delay frames: JACK at %u frames did not start (%s)\n", buffer,
                            rack->message.toStdString().c_str());
                continue;
            }
            sink.listen();
            waitFor([&] { return sink.full(); });
            std::map<int64_t, size_t> seen;
            for (int64_t d : sink.delays())
                if (d != tb::testing::CountingSink::unmeasured) ++seen[d];
            const auto most = std::max_element(seen.begin(), seen.end(),
                                                [](auto& a, auto& b) { return a.second < b.second; });
            const CaptureParameters p = captureParameters(*jack, *jack, rack->sources);
            if (most->first < 0) {
                std::printf("monitor delay frames: none measured (JACK, %u-frame buffer: no counted signal came back; "
                            "a loaded server may have dropped the client)\n", buffer);
                rack->engine->stop();
                continue;
            }
            std::printf("monitor delay frames: %lld (JACK, %u-frame buffer, fill target %u; %zu of %zu frames at it, the rest in cycles the server ran late; %d server xruns, %u dropouts)\n",
                        (long long)most->first, buffer, p.target, most->second, sink.delays().size(),
                        sink.xruns(), rack->engine->dropouts());
            // Frames at another delay, or that carried no count (-1).
            for (auto& [delay, count] : seen)
                if (delay != most->first && count > 1)
                    std::printf("    also %lld frames: %zu\n", (long long)delay, count);
            rack->engine->stop();
        }
    }
    std::system(("bash " + std::string(script) + " stop " + pidfile).c_str());
}

// A second clock in simulated time, so that every frame's way is known exactly: the
// input runs 100 ppm fast with its own 256-frame cycles, and each device cycle comes
// when its clock says. The input plays a counting ramp; each output sample, decoded,
// names the (fractional) input frame it came from, and so how long ago that frame
// arrived.
void secondClockCase() {
    constexpr double rate = 48000, inputRate = rate * (1 + 100e-6);
    constexpr uint32_t buffer = 256;
    ScriptedDeviceLayer layer;
    layer.add({10, "out", "Output", rate, buffer, {2}, {}, {}, {}});
    layer.add({20, "in", "Input", rate, buffer, {}, {2}, {floatStream(rate, 2, true)}, {}});
    platform::Registry registry{{}};
    auto rack = monitoringRack(layer, registry, *readDevice(layer, 20), *readDevice(layer, 10));
    auto& engine = *rack->engine;
    std::vector<float> in(2 * buffer);
    std::vector<double> arrival;  // when each input frame was handed over, in seconds
    uint64_t captured = 0, rendered = 0;
    std::vector<double> delays, fills;
    while (rendered < uint64_t(30 * rate)) {
        const double nextCapture = double(captured + buffer) / inputRate;
        const double nextRender = double(rendered + buffer) / rate;
        if (nextCapture <= nextRender) {
            for (uint32_t j = 0; j < buffer; ++j)  // a ramp that wraps every 4096 frames
                in[2 * j] = in[2 * j + 1] = float((captured + j) % 4096 + 1) / 8192.f;
            platform::AudioBuffer b{2, buffer * 8, in.data()};
            platform::BufferList list{1, &b};
            layer.capture(20, &list);
            arrival.resize(captured + buffer, nextCapture);
            captured += buffer;
            continue;
        }
        const double fill = double(engine.inputFrames() - engine.consumed());
        layer.render(buffer);
        const auto& out = layer.liveOutput()->left;
        if (rendered > uint64_t(20 * rate)) {  // settled
            fills.push_back(fill);
            for (uint32_t k = 0; k < buffer; ++k) {
                const double heard = double(out[k]) * 8192 - 1;  // input frame modulo 4096
                const uint64_t base = engine.consumed() - engine.consumed() % 4096;
                double frame = double(base) + heard;
                while (frame >= double(captured)) frame -= 4096;
                const uint64_t whole = uint64_t(frame);
                if (heard < 1 || heard > 4094 || whole + 1 >= arrival.size()) continue;  // at the wrap
                const double playedAt = double(rendered + k) / rate;
                delays.push_back((playedAt - arrival[whole]) * rate);
            }
        }
        rendered += buffer;
    }
    std::sort(delays.begin(), delays.end());
    std::sort(fills.begin(), fills.end());
    const CaptureParameters p = captureParameters(*rack->input, *rack->output, rack->sources);
    std::printf("monitor delay frames: %.0f median, %.0f to %.0f (second clock 100 ppm fast, simulated, "
                "%u-frame buffers, fill target %u, fill at read time %.0f, %u dropouts)\n",
                delays[delays.size() / 2], delays.front(), delays.back(), buffer, p.target,
                fills[fills.size() / 2], engine.dropouts());
    engine.stop();
}

}  // namespace

int main() {
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    jackCases(TB_JACKD_SCRIPT);
    secondClockCase();
    return 0;
}
