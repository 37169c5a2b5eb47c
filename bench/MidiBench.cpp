// How late and how unevenly JACK MIDI notes play: 1000 notes from another client into
// Tonebench:Keys, an instrument that clicks on each note-on's frame, and a listener
// on Tonebench's output. Latency is the onset's frame minus the event's own frame.
// Starts its own private jackd (dummy driver, 48000 Hz, 256 frames).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "devices/Enumeration.h"
#include "engine/Render.h"
#include "midi/JackNotes.h"
#include "midi/MidiInput.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/midi/system/SystemMidi.h"

using namespace tb;

namespace {

constexpr size_t noteCount = 1000;

int measure() {
    platform::audio::JackBackend* jack = nullptr;
    auto layer = platform::audio::createSystemDeviceLayer(&jack);
    auto devices = scanDevices(*layer, {});
    std::optional<Device> system;
    // A failed scan is treated as an empty list, so it ends in the same "no JACK server" message
    // as a missing device.
    for (const Device& d : devices.value_or(std::vector<Device>{}))
        if (d.uid == "jack:system") system = d;
    if (!system) {
        std::fprintf(stderr, "no JACK server\n");
        return 1;
    }
    platform::midi::SystemMidi services(*jack);
    auto engine = engine::Render::create(*layer);
    test::ClickUnit click;
    engine->install(&click, 0);
    services.deliverTo(engine->midiDelivery());
    auto input = std::make_shared<midi::MidiInput>(services, *engine);
    test::NoteSender sender("bench-sender");
    test::OnsetListener listener("bench-listener");
    // The order counts: the engine starts first because the last call listens to Tonebench's own
    // output port. The first failure skips the remaining calls.
    if (engine->start(system->id, 0, system->rate) != 0 || !sender.open() || !listener.open() ||
        !listener.listen("Tonebench:out_1")) {
        std::fprintf(stderr, "cannot set up the clients\n");
        return 1;
    }
    platform::midi::Endpoint source = 0;
    for (const auto& entry : input->sources())
        if (entry.name == sender.port()) source = entry.source;
    // A result that tests true is an error here, not a success.
    if (input->connect(source)) {
        std::fprintf(stderr, "cannot connect the sender\n");
        return 1;
    }

    const auto events = test::noteStream(sender.now(), noteCount, 300);
    const std::vector<jack_nframes_t> sent = test::noteOnFrames(events);
    sender.play(events);
    while (sender.sent() < events.size()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The last events have been sent but may not have sounded yet. 50 ms is 2400 frames, a little
    // over nine periods of 256.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<jack_nframes_t> heard = listener.onsets();
    engine->stop();
    // Detaches the engine from the MIDI services, which were created earlier and so outlive it
    // when this function returns.
    services.deliverTo({});

    // Each note-on's onset is the first click at or after its frame and before the next.
    std::vector<int64_t> latencies;
    size_t k = 0;
    // Walks both ascending lists once; k never moves back. With notes at 1000 and 1300 and one
    // click at 1310, the first note gets no latency, as 1310 isn't before 1300, and the second
    // gets 10.
    for (size_t i = 0; i < sent.size(); ++i) {
        while (k < heard.size() && heard[k] < sent[i]) ++k;
        // The last note has no successor, so its window stays open to the largest frame number.
        const jack_nframes_t next = i + 1 < sent.size() ? sent[i + 1] : UINT32_MAX;
        if (k < heard.size() && heard[k] < next) latencies.push_back(int64_t(heard[k]) - int64_t(sent[i]));
    }
    // The statistics below read the first, middle and last elements, which an empty list doesn't
    // have.
    if (latencies.empty()) {
        std::fprintf(stderr, "no onsets heard\n");
        return 1;
    }
    std::vector<int64_t> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    // Clicks before a note's frame were skipped, so no latency is negative and nonzero means late.
    // Notes without a click aren't counted here; they show as the gap between sent and heard.
    const auto late = std::count_if(latencies.begin(), latencies.end(), [](int64_t l) { return l != 0; });
    std::printf("midi notes: sent %zu, heard %zu, off their frame %lld, server xruns %d\n", sent.size(),
                latencies.size(), (long long)late, listener.xruns());
    // Takes the upper middle of an even count: latencies 0, 0, 3, 5 give median 3, maximum 5 and a
    // jitter of 5.
    std::printf("midi latency frames: median %lld, max %lld\n", (long long)sorted[sorted.size() / 2],
                (long long)sorted.back());
    std::printf("midi jitter frames: %lld\n", (long long)(sorted.back() - sorted.front()));
    return 0;
}

}  // namespace

int main() {
    // The process id keeps the server and its pid file apart from those of another run.
    const std::string server = "tonebench-bench-midi-" + std::to_string(getpid());
    const std::string pidfile = "/tmp/" + server + ".pid";
    const std::string script = TONEBENCH_JACKD_SCRIPT;
    if (std::system(("bash " + script + " start " + server + " " + pidfile).c_str()) != 0) return 1;
    // Must be set before measure opens its clients, since libjack takes the default server's name
    // from the environment.
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // Kept rather than returned at once, so that the server is stopped after a failed measurement
    // too.
    const int status = measure();
    std::system(("bash " + script + " stop " + pidfile).c_str());
    return status;
}
