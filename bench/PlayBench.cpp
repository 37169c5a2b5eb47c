// The program's cost while it plays one instrument, beside a plain LV2 host playing
// the same. On a private JACK server (dummy driver, 48000 Hz, 256 frames): the program,
// offscreen, opens a session with MDA Piano on track 1 and its test sequence on and
// plays it (meters moving); then jalv hosts the same plug-in and a JACK MIDI client
// here plays it the same notes (60, 64, 67, 72 on the beats at 120 beats per minute,
// each held half a beat, velocity 96). Prints the CPU time of each, the program with
// its plug-in helper processes, as a share of one core, and their ratio; runs taken
// in turns, medians of five. The plug-ins are the pinned test bundles only.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Launch.h"
#include "Processes.h"
#include "catalog/Catalog.h"
#include "platform/units/system/SystemRegistry.h"
#include "session/Session.h"
#include "Median.h"

namespace {

using namespace tb;
using namespace std::chrono_literals;

constexpr auto settle = 4s;     // loading the plug-in, and the first notes
constexpr double measured = 10;  // seconds
constexpr int runs = 5;
constexpr const char* pianoUri = "http://drobilla.net/plugins/mda/Piano";
constexpr const char* jalvName = "bench-jalv";

// The test sequence as the program plays it, fed to JACK MIDI, and an ear on what a
// host plays, so that a host playing nothing does not pass for a cheap one.
class Notes {
public:
    bool open() {
        client_ = jack_client_open("bench-notes", JackNoStartServer, nullptr);
        if (!client_) return false;
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        ear_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &Notes::process, this);
        return port_ && ear_ && jack_activate(client_) == 0;
    }
    ~Notes() {
        if (client_) jack_client_close(client_);
    }
    void play(bool on) { playing_ = on; }
    // Listens to that output port alone from now on.
    bool listen(const std::string& from) {
        jack_port_disconnect(client_, ear_);
        peak_ = 0;
        return connect(from, jack_port_name(ear_));
    }
    float peak() const { return peak_; }
    bool connect(const std::string& from, const std::string& to) {
        const int r = jack_connect(client_, from.c_str(), to.c_str());
        return r == 0 || r == EEXIST;
    }
    std::string port() const { return jack_port_name(port_); }
    std::vector<std::string> ports(const std::string& pattern, unsigned long flags) const {
        std::vector<std::string> found;
        if (const char** names = jack_get_ports(client_, pattern.c_str(), nullptr, flags)) {
            for (const char** n = names; *n; ++n) found.push_back(*n);
            jack_free(names);
        }
        return found;
    }

private:
    static int process(jack_nframes_t frames, void* self) {
        auto& n = *static_cast<Notes*>(self);
        const auto* heard = static_cast<const float*>(jack_port_get_buffer(n.ear_, frames));
        float peak = n.peak_;
        for (jack_nframes_t k = 0; k < frames; ++k) peak = std::max(peak, std::abs(heard[k]));
        n.peak_ = peak;
        void* buffer = jack_port_get_buffer(n.port_, frames);
        jack_midi_clear_buffer(buffer);
        if (!n.playing_) return 0;
        const uint64_t beat = jack_get_sample_rate(n.client_) / 2;  // 120 per minute
        static constexpr unsigned char pitches[] = {60, 64, 67, 72};
        for (jack_nframes_t k = 0; k < frames; ++k, ++n.frame_) {
            const uint64_t within = n.frame_ % beat;
            if (within != 0 && within != beat / 2) continue;
            const unsigned char pitch = pitches[(n.frame_ / beat) % 4];
            const bool on = within == 0;
            const unsigned char message[3] = {uint8_t(on ? 0x90 : 0x80), pitch, uint8_t(on ? 96 : 0)};
            jack_midi_event_write(buffer, k, message, 3);
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    jack_port_t* ear_ = nullptr;
    std::atomic<bool> playing_{false};
    std::atomic<float> peak_{0};
    uint64_t frame_ = 0;
};

std::optional<Plugin> findPiano() {
    for (const Plugin& p : scanCatalog(platform::systemRegistry()))
        if (p.name == "MDA Piano") return p;
    return std::nullopt;
}

void writePianoSession(const Plugin& piano, const std::filesystem::path& file) {
    Session s;
    s.units.resize(19);
    s.units[0] = {piano, std::nullopt, false};
    s.levels.assign(5, Level{0, 0, false, false});
    s.levels[0].sequence = true;
    s.output = "jack:system";
    s.sources.resize(4);
    writeSession(s, file);
}

// Waits for a process's ready line; false when it ended first.
bool ready(FILE* lines) {
    char line[256];
    while (std::fgets(line, sizeof line, lines))
        if (std::string(line).rfind("Mixer ready: ", 0) == 0) return true;
    return false;
}

void end(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

double measure(pid_t pid) {
    std::this_thread::sleep_for(settle);
    const auto before = bench::treeRuntimes(pid);
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(measured));
    const auto after = bench::treeRuntimes(pid);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    return bench::share(before, after, took.count());
}

// The program, with the session; negative when it did not play.
double playProgram(const std::filesystem::path& session, Notes& notes) {
    const bench::Launched launched = bench::launchProgram({session.string(), "--play"});
    if (!launched.output) return -1;
    double cpu = -1;
    if (ready(launched.output) && notes.listen("Tonebench:out_1")) {
        cpu = measure(launched.pid);
        if (notes.peak() == 0) cpu = -1;
    }
    end(launched.pid);
    std::fclose(launched.output);
    return cpu;
}

// jalv with the same notes; negative when it did not come up.
double playJalv(Notes& notes) {
    int input[2];
    if (pipe(input) != 0) return -1;
    // Its console reads commands from standard input: keep that open and quiet.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::vector<std::string> words{"jalv", "-x", "-n", jalvName, pianoUri};
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "jalv", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    if (spawned != 0) {
        close(input[1]);
        return -1;
    }
    const std::string prefix = std::string(jalvName) + ":";
    std::vector<std::string> outs, ins;
    for (int i = 0; i < 100 && (outs.size() < 2 || ins.empty()); ++i) {
        std::this_thread::sleep_for(100ms);
        outs = notes.ports(prefix + ".*", JackPortIsOutput);
        ins = notes.ports(prefix + ".*", JackPortIsInput);
    }
    double cpu = -1;
    if (outs.size() >= 2 && !ins.empty() && notes.connect(notes.port(), ins.front()) &&
        notes.connect(outs[0], "system:playback_1") && notes.connect(outs[1], "system:playback_2") &&
        notes.listen(outs[0])) {
        notes.play(true);
        cpu = measure(pid);
        notes.play(false);
        if (notes.peak() == 0) cpu = -1;
    }
    end(pid);
    close(input[1]);
    return cpu;
}

}  // namespace

int main() {
    const auto folder = std::filesystem::temp_directory_path() / ("tonebench-bench-play-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    setenv("LV2_PATH", TONEBENCH_TEST_LV2_PATH, 1);
    setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", TONEBENCH_BENCH_CONFIG, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const auto piano = findPiano();
    if (!piano) {
        std::fprintf(stderr, "MDA Piano is not among the test plug-ins in %s\n", TONEBENCH_TEST_LV2_PATH);
        return 1;
    }
    writePianoSession(*piano, folder / "piano.json");

    bench::PrivateJack jack("tonebench-play-" + std::to_string(getpid()));
    Notes notes;  // on the server throughout, so that both hosts see the same graph
    if (!jack.started() || !notes.open()) {
        std::fprintf(stderr, "the private JACK server did not start\n");
        return 1;
    }
    const bool jalv = bench::onPath("jalv");
    std::vector<double> program, plain;
    for (int i = 0; i < runs; ++i) {
        const double p = playProgram(folder / "piano.json", notes);
        if (p < 0) {
            std::fprintf(stderr, "the program did not get ready or played nothing\n");
            return 1;
        }
        program.push_back(p);
        if (!jalv) continue;
        const double j = playJalv(notes);
        if (j < 0) {
            std::fprintf(stderr, "jalv did not come up with MDA Piano, or played nothing\n");
            return 1;
        }
        plain.push_back(j);
    }
    std::filesystem::remove_all(folder);
    std::printf("play cpu: tonebench %.2f %% of a core (MDA Piano's test sequence, meters moving; "
                "median of %d, range %.2f to %.2f)\n",
                bench::median(program), runs, *std::min_element(program.begin(), program.end()),
                *std::max_element(program.begin(), program.end()));
    if (!jalv) {
        std::printf("jalv: skipped: jalv not installed\n");
        return 0;
    }
    std::printf("play cpu: jalv %.2f %% of a core (the same plug-in and notes; range %.2f to %.2f)\n",
                bench::median(plain), *std::min_element(plain.begin(), plain.end()),
                *std::max_element(plain.begin(), plain.end()));
    std::printf("play cpu: tonebench / jalv = %.2f ×\n", bench::median(program) / bench::median(plain));
}
