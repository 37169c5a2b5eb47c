// A full rack at low latency, as a player meets it: the real program (offscreen) on a
// private JACK server (dummy driver, 48000 Hz, real-time where the machine allows it)
// plays a session of 19 LV2 plug-ins (MDA Piano, Overdrive, Leslie and Delay on each
// track, MDA Stereo in the master's three slots; every test sequence on) at 64, 128
// and 256 frames, in each isolation mode. Reads JACK's DSP load (median over 5 s) and
// the CPU time of the program with its helper processes (over 10 s); prints a table
// and the figures at 128 frames. Then four CPU-heavy instruments (setBfree's organ,
// one per track, in process) rendered side by side against one track after the
// other, at 128 frames.
//
//   bench_rack [--frames 64,128,256] [--modes strip,plugin,process] [--runs N] [--no-heavy]
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Launch.h"
#include "Median.h"
#include "Processes.h"
#include "catalog/Catalog.h"
#include "platform/units/system/SystemRegistry.h"
#include "session/Session.h"

namespace {

using namespace tb;
using namespace std::chrono_literals;

// Slept through after the ready line and before the first CPU reading, so that start-up work stays
// out of the load and CPU figures.
constexpr auto settle = 4s;  // loading 19 plug-ins, and the first notes
// The load readings are taken inside this window, which starts with them: with 5 s of readings,
// the last 5 s of the 10 are plain waiting.
constexpr double cpuSeconds = 10;
constexpr double loadSeconds = 5;
// setBfree's tonewheel organ renders all its wheels in every block, note or none.
constexpr const char* heavyInstrument = "setBfree DSP Tonewheel Organ";
constexpr const char* heavyBundle = "/usr/lib/lv2/b_synth";  // Debian's setbfree

// The keys are both the words --modes accepts and the values written as the isolation setting.
// Arguments are checked against this map first, so the later at() lookups cannot throw.
const std::map<std::string, std::string> modeTitles{
    {"strip", "per strip"}, {"plugin", "per plug-in"}, {"process", "in process"}};

// A JACK client that reads the server's DSP load and listens to the program's output,
// so that a rack playing nothing does not pass for a cheap one.
class Listener {
public:
    // Needs a running server, since JackNoStartServer makes the open fail instead of starting one.
    // The server is found through JACK_DEFAULT_SERVER, which PrivateJack sets in its constructor,
    // so that object has to exist first. The callback is set before activation because JACK may
    // call it as soon as the client is active.
    bool open() {
        client_ = jack_client_open("bench-rack", JackNoStartServer, nullptr);
        if (!client_) return false;
        ear_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &Listener::process, this);
        return ear_ && jack_activate(client_) == 0;
    }
    // Also runs when open() failed halfway, hence the null check; closing the client takes its
    // port with it.
    ~Listener() {
        if (client_) jack_client_close(client_);
    }
    // Drops the connection of the run before and clears the peak, so that sound heard earlier
    // cannot vouch for this run. The named port must already exist, which is why playOnce() waits
    // for the ready line first. A connection that is already there (EEXIST) counts as success.
    bool listen(const std::string& from) {
        jack_port_disconnect(client_, ear_);
        peak_ = 0;
        const int r = jack_connect(client_, from.c_str(), jack_port_name(ear_));
        return r == 0 || r == EEXIST;
    }
    float peak() const { return peak_; }
    // The load JACK reports is for the whole server, in per cent, so it includes this client's own
    // small callback.
    float load() const { return jack_cpu_load(client_); }

private:
    // Called on JACK's own thread, so it must not block or allocate. It keeps the largest absolute
    // sample since listen(); the peak is atomic because the main thread reads and clears it.
    static int process(jack_nframes_t frames, void* self) {
        auto& l = *static_cast<Listener*>(self);
        const auto* heard = static_cast<const float*>(jack_port_get_buffer(l.ear_, frames));
        float peak = l.peak_;
        for (jack_nframes_t k = 0; k < frames; ++k) peak = std::max(peak, std::abs(heard[k]));
        l.peak_ = peak;
        return 0;
    }
    jack_client_t* client_ = nullptr;
    jack_port_t* ear_ = nullptr;
    std::atomic<float> peak_{0};
};

// The first exact match in catalog order, returned as a copy; nothing when the plug-in is not in
// the catalog.
std::optional<Plugin> byName(const std::vector<Plugin>& catalog, const std::string& name) {
    for (const Plugin& p : catalog)
        if (p.name == name) return p;
    return std::nullopt;
}

// Every track with `chain` (instrument first), the master with `master`, all sequences on.
Session rackSession(const std::vector<Plugin>& chain, const std::vector<Plugin>& master) {
    Session s;
    // Slots 0 to 15 are the four tracks with four slots each, 16 to 18 the master's three. Slot k
    // of track t is 4 * t + k, so the third plug-in of track 2 sits at 4 * 2 + 2 = 10. Slots
    // beyond a shorter chain stay empty.
    s.units.resize(19);
    for (int t = 0; t < 4; ++t)
        for (size_t k = 0; k < chain.size() && k < 4; ++k) s.units[4 * t + k] = {chain[k], std::nullopt, false};
    for (size_t k = 0; k < master.size() && k < 3; ++k) s.units[16 + k] = {master[k], std::nullopt, false};
    // Entries 0 to 3 are the tracks and 4 is the master, which is put back to 0 dB below. Four
    // tracks at -12 dB, about a quarter of the amplitude each, add up to roughly the level of one
    // at 0 dB.
    s.levels.assign(5, Level{-12, 0, false, false});
    s.levels[4].db = 0;
    for (int t = 0; t < 4; ++t) s.levels[t].sequence = true;
    s.output = "jack:system";
    s.sources.resize(4);
    return s;
}

// Blocks until a line starts with the ready text; rfind with position 0 tests the prefix only.
// False comes at the end of the output, when the program closed it without getting ready.
bool ready(FILE* lines) {
    char line[256];
    while (std::fgets(line, sizeof line, lines))
        if (std::string(line).rfind("Mixer ready: ", 0) == 0) return true;
    return false;
}

// Negative values mean that nothing was measured. playOnce() sets all three together or none, so
// callers test dsp alone.
struct Figures {
    double dsp = -1;      // JACK's DSP load, per cent
    double dspPeak = -1;  // its largest reading
    double cpu = -1;      // per cent of a core, the program and its helpers
};

// The program's settings: the isolation mode is a setting of the machine.
void writeSettings(const std::filesystem::path& config, const std::string& mode) {
    // Opening the file truncates it, so each mode replaces the one before. The temporary stream is
    // closed at the end of the statement, so the setting is on disk before the next launch.
    std::filesystem::create_directories(config / "Tonebench");
    std::ofstream(config / "Tonebench" / "Tonebench.conf") << "[General]\nisolation=" << mode << "\n";
}

// One launch from start to end: wait for the ready line, connect the listener, let it settle, then
// read load and CPU time over windows with a common start. The figures stay at -1 when the program
// did not launch, did not get ready, could not be connected or was silent.
Figures playOnce(const std::filesystem::path& session, Listener& listener) {
    const bench::Launched launched = bench::launchProgram({session.string(), "--play"});
    Figures f;
    if (!launched.output) return f;
    if (ready(launched.output) && listener.listen("Tonebench:out_1")) {
        std::this_thread::sleep_for(settle);
        const auto before = bench::treeRuntimes(launched.pid);
        const auto started = std::chrono::steady_clock::now();
        std::vector<double> loads;
        while (std::chrono::steady_clock::now() - started < std::chrono::duration<double>(loadSeconds)) {
            // A reading every 50 ms for 5 s gives about 100 for the median.
            std::this_thread::sleep_for(50ms);
            loads.push_back(listener.load());
        }
        // Waits for a point counted from the start of the window, so time lost in the loop above
        // does not lengthen it.
        std::this_thread::sleep_until(started + std::chrono::duration<double>(cpuSeconds));
        const auto after = bench::treeRuntimes(launched.pid);
        // The share is divided by the time that really passed, not the nominal 10 s: 3 s of CPU
        // time over 10 s is 30 %. Helpers on other cores can take it above 100 %.
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        if (listener.peak() > 0 && !loads.empty()) {
            f.dsp = bench::median(loads);
            f.dspPeak = *std::max_element(loads.begin(), loads.end());
            f.cpu = bench::share(before, after, took.count());
        }
    }
    // Reaped before returning, so the next run never shares the server or the processors with this
    // one.
    kill(launched.pid, SIGTERM);
    waitpid(launched.pid, nullptr, 0);
    std::fclose(launched.output);
    return f;
}

// Medians over `runs` runs of each figure.
Figures play(const std::filesystem::path& session, Listener& listener, int runs) {
    // Each figure gets its own median, so the three may come from different runs. One failed run
    // voids the whole set, and the result is then the default -1 values.
    std::vector<double> dsp, peak, cpu;
    for (int i = 0; i < runs; ++i) {
        const Figures f = playOnce(session, listener);
        if (f.dsp < 0) return {};
        dsp.push_back(f.dsp);
        peak.push_back(f.dspPeak);
        cpu.push_back(f.cpu);
    }
    return {bench::median(dsp), bench::median(peak), bench::median(cpu)};
}

// Empty parts are dropped: "64,,128," gives 64 and 128, and an empty text gives no parts.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint32_t> sizes{64, 128, 256};
    std::vector<std::string> modes{"strip", "plugin", "process"};
    int runs = 1;
    bool heavy = true;
    // An option whose value is missing falls through to the usage text, because each one also asks
    // for a following argument.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) {
            sizes.clear();
            for (const auto& s : split(argv[++i])) sizes.push_back(uint32_t(std::stoul(s)));
        } else if (a == "--modes" && i + 1 < argc) {
            modes = split(argv[++i]);
        } else if (a == "--runs" && i + 1 < argc) {
            // atoi gives 0 for text that is no number; the lower bound turns that into one run, so
            // the medians always have a value.
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--no-heavy") {
            heavy = false;
        } else {
            std::fprintf(stderr, "usage: bench_rack [--frames 64,128,256] [--modes strip,plugin,process] "
                                 "[--runs N] [--no-heavy]\n");
            return 2;
        }
    }
    for (const auto& m : modes)
        if (!modeTitles.contains(m)) {
            std::fprintf(stderr, "unknown mode %s\n", m.c_str());
            return 2;
        }

    const auto folder = std::filesystem::temp_directory_path() / ("tonebench-bench-rack-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const auto config = folder / "config";
    // The pinned test plug-ins, and the heavy instrument's bundle alone beside them.
    const auto heavyFolder = folder / "lv2";
    std::filesystem::create_directories(heavyFolder);
    std::error_code linked;
    // With an error code the call does not throw. Whether the instrument can be used is settled
    // later, by looking it up in the catalog.
    std::filesystem::create_directory_symlink(heavyBundle, heavyFolder / "b_synth", linked);
    // Set before the scan below, so that the catalog and the programs launched later work from the
    // same plug-in folders, cache and settings.
    setenv("LV2_PATH", (std::string(TONEBENCH_TEST_LV2_PATH) + ":" + heavyFolder.string()).c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Values left in the caller's shell would otherwise reach the launched program and could blur
    // the comparison of modes.
    unsetenv("TONEBENCH_IN_PROCESS");
    unsetenv("TONEBENCH_TRACK_THREADS");

    const std::vector<Plugin> catalog = scanCatalog(platform::systemRegistry());
    std::vector<Plugin> chain, master;
    for (const char* name : {"MDA Piano", "MDA Overdrive", "MDA Leslie", "MDA Delay"})
        if (auto p = byName(catalog, name)) chain.push_back(*p);
    for (int k = 0; k < 3; ++k)
        if (auto p = byName(catalog, "MDA Stereo")) master.push_back(*p);
    if (chain.size() != 4 || master.size() != 3) {
        std::fprintf(stderr, "the MDA plug-ins are not among the test plug-ins in %s\n", TONEBENCH_TEST_LV2_PATH);
        return 1;
    }
    writeSession(rackSession(chain, master), folder / "rack.json");

    // figures[frames][mode]
    std::map<uint32_t, std::map<std::string, Figures>> figures;
    for (uint32_t frames : sizes) {
        // Each buffer size gets a server of its own, stopped when this object goes out of scope at
        // the end of the pass.
        bench::PrivateJack jack("tonebench-rack-" + std::to_string(getpid()) + "-" + std::to_string(frames), frames,
                                true);
        // Declared after the server, so it is destroyed first and its client closes while the
        // server still runs.
        Listener listener;
        if (!jack.started() || !listener.open()) {
            std::fprintf(stderr, "the private JACK server did not start\n");
            return 1;
        }
        for (const auto& mode : modes) {
            writeSettings(config, mode);
            const Figures f = play(folder / "rack.json", listener, runs);
            if (f.dsp < 0) {
                std::fprintf(stderr, "the program did not get ready or played nothing (%u frames, %s)\n", frames,
                             modeTitles.at(mode).c_str());
                return 1;
            }
            // Progress goes to standard error, which leaves standard output to the final tables
            // and ratios.
            figures[frames][mode] = f;
            std::fprintf(stderr, "  %u frames, %s: dsp %.1f %% (peak %.1f %%), cpu %.1f %%\n", frames,
                         modeTitles.at(mode).c_str(), f.dsp, f.dspPeak, f.cpu);
        }
    }

    std::printf("rack of 19 LV2 plug-ins, every sequence on (median of %d run%s)\n", runs, runs == 1 ? "" : "s");
    std::printf("%-8s %-12s %12s %12s %14s\n", "frames", "isolation", "dsp load", "dsp peak", "cpu of a core");
    // The map puts the buffer sizes in ascending order whatever order was asked for, while the
    // modes keep the order given.
    for (const auto& [frames, byMode] : figures)
        for (const auto& mode : modes) {
            const Figures& f = byMode.at(mode);
            std::printf("%-8u %-12s %10.1f %% %10.1f %% %12.1f %%\n", frames, modeTitles.at(mode).c_str(), f.dsp,
                        f.dspPeak, f.cpu);
        }
    // The ratios divide by the in-process figures, so this part is left out when the modes or
    // sizes were narrowed. As an example, 12 % per strip against 8 % in process prints 1.50 ×.
    if (figures.contains(128) && modes.size() == 3) {
        const auto& at = figures[128];
        std::printf("rack dsp load at 128 frames: per strip %.1f %%, per plug-in %.1f %%, in process %.1f %%\n",
                    at.at("strip").dsp, at.at("plugin").dsp, at.at("process").dsp);
        std::printf("rack cpu at 128 frames: per strip %.1f %%, per plug-in %.1f %%, in process %.1f %% of a core\n",
                    at.at("strip").cpu, at.at("plugin").cpu, at.at("process").cpu);
        const double process = at.at("process").dsp, processCpu = at.at("process").cpu;
        std::printf("ratios to in process: per strip dsp %.2f ×, cpu %.2f ×; per plug-in dsp %.2f ×\n",
                    at.at("strip").dsp / process, at.at("strip").cpu / processCpu, at.at("plugin").dsp / process);
    }

    if (heavy) {
        const auto instrument = byName(catalog, heavyInstrument);
        if (!instrument) {
            std::printf("parallel/serial dsp load: skipped: %s is not installed (Debian's setbfree)\n",
                        heavyInstrument);
        } else {
            // A chain of one fills only slots 0, 4, 8 and 12, one instrument on each track, with
            // nothing in the master.
            writeSession(rackSession({*instrument}, {}), folder / "heavy.json");
            bench::PrivateJack jack("tonebench-rack-" + std::to_string(getpid()) + "-heavy", 128, true);
            Listener listener;
            if (!jack.started() || !listener.open()) {
                std::fprintf(stderr, "the private JACK server did not start\n");
                return 1;
            }
            writeSettings(config, "process");
            const Figures parallel = play(folder / "heavy.json", listener, runs);
            // The two measurements share session, server and mode and differ in this variable
            // alone. It is cleared again once the serial runs are done.
            setenv("TONEBENCH_TRACK_THREADS", "1", 1);
            const Figures serial = play(folder / "heavy.json", listener, runs);
            unsetenv("TONEBENCH_TRACK_THREADS");
            if (parallel.dsp < 0 || serial.dsp < 0) {
                std::fprintf(stderr, "the heavy rack did not play\n");
                return 1;
            }
            std::printf("four %s instruments in process at 128 frames on %u processors: dsp load side by side "
                        "%.1f %%, one after the other %.1f %%; cpu %.1f %% and %.1f %% of a core\n",
                        heavyInstrument, std::thread::hardware_concurrency(), parallel.dsp, serial.dsp, parallel.cpu,
                        serial.cpu);
            // Below 1 the tracks side by side load the server less: 30 % against 60 % prints 0.50.
            std::printf("parallel/serial dsp load: %.2f\n", parallel.dsp / serial.dsp);
        }
    }
    // Removes the link to the instrument's bundle but not the installed bundle, since remove_all
    // does not follow symbolic links.
    std::filesystem::remove_all(folder);
}
