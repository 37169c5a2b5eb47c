// The program's own cost at rest: the real program on a private JACK server (dummy
// driver, 48000 Hz, 256 frames) on the offscreen platform, nothing loaded and the
// transport stopped. Prints the CPU time it takes over ten seconds after its ready
// line, as a share of one core, split into its main thread, its audio thread (JACK's
// process thread) and the rest, median of five runs; then, for scale, what a JACK
// client that does nothing at all takes on the same server.
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Launch.h"
#include "Processes.h"
#include "Median.h"

namespace {

using namespace tb;

constexpr double measuredSeconds = 10;
constexpr int runs = 5;

struct Shares {
    double total = 0, main = 0, audio = 0;
};

Shares idleOnce() {
    const bench::Launched launched = bench::launchProgram();
    if (!launched.output) return {-1};
    Shares shares{-1};
    char line[256];
    bool ready = false;
    while (!ready && std::fgets(line, sizeof line, launched.output))
        ready = std::string(line).rfind("Mixer ready: ", 0) == 0;
    if (ready) {
        const pid_t pid = launched.pid;
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
        const auto before = bench::threadRuntimes(pid);
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(measuredSeconds));
        const auto after = bench::threadRuntimes(pid);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        shares = {};
        for (const auto& [tid, ns] : after) {
            auto it = before.find(tid);
            const double share = 100.0 * double(ns - (it == before.end() ? 0 : it->second)) / 1e9 / took.count();
            shares.total += share;
            if (tid == pid) shares.main += share;
            else if (bench::taskName(tasks + std::to_string(tid)) == "tonebench-audio") shares.audio += share;
        }
    }
    kill(launched.pid, SIGTERM);
    waitpid(launched.pid, nullptr, 0);
    std::fclose(launched.output);
    return shares;
}

// A JACK client whose process callback returns at once, measured in this process.
double nothingClient() {
    jack_client_t* client = jack_client_open("bench-nothing", JackNoStartServer, nullptr);
    if (!client) return -1;
    jack_set_process_callback(client, [](jack_nframes_t, void*) { return 0; }, nullptr);
    double share = -1;
    if (jack_activate(client) == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const int64_t before = bench::processRuntime(getpid());
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(measuredSeconds));
        const int64_t after = bench::processRuntime(getpid());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        share = 100.0 * double(after - before) / 1e9 / took.count();
    }
    jack_client_close(client);
    return share;
}

}  // namespace

int main() {
    bench::PrivateJack jack("tonebench-idle-" + std::to_string(getpid()));
    if (!jack.started()) {
        std::fprintf(stderr, "the private JACK server did not start\n");
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", TONEBENCH_BENCH_CONFIG, 1);
    std::vector<double> total, main, audio;
    for (int i = 0; i < runs; ++i) {
        const Shares s = idleOnce();
        if (s.total < 0) {
            std::fprintf(stderr, "the program did not get ready\n");
            return 1;
        }
        total.push_back(s.total);
        main.push_back(s.main);
        audio.push_back(s.audio);
    }
    const double m = bench::median(main), a = bench::median(audio);
    std::printf("idle cpu: %.2f %% of a core (main thread %.2f %%, audio thread %.2f %%, other threads %.2f %%; "
                "median of %d, range %.2f to %.2f)\n",
                bench::median(total), m, a, bench::median(total) - m - a, runs,
                *std::min_element(total.begin(), total.end()), *std::max_element(total.begin(), total.end()));
    const double nothing = nothingClient();
    if (nothing >= 0) std::printf("idle cpu: a JACK client that does nothing takes %.2f %% here\n", nothing);
}
