// Time from program start to "Mixer ready", with the plug-ins installed on this
// machine (LV2_PATH, or the default locations): cold, with no catalog cache, and warm,
// with the cache the previous run left. The program is started as it is run, on the
// offscreen platform, and each run's own ready line gives the figure. A second after
// it is ready, the program's resident size is read; then it is ended. Medians of
// several runs.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Launch.h"


namespace {

struct Run {
    double seconds = -1;
    double residentMegabytes = 0;
};

double residentMegabytes(pid_t pid) {
    std::string file = "/proc/" + std::to_string(pid) + "/status";
    FILE* status = std::fopen(file.c_str(), "r");
    if (!status) return 0;
    char line[256];
    double kilobytes = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %lf kB", &kilobytes) == 1) break;
    std::fclose(status);
    return kilobytes / 1024;
}

// Starts the program, waits for its ready line, reads its size and ends it.
Run runOnce() {
    const tb::bench::Launched launched = tb::bench::launchProgram();
    if (!launched.output) return {};
    const pid_t pid = launched.pid;
    FILE* lines = launched.output;
    Run run;
    char line[256];
    while (std::fgets(line, sizeof line, lines)) {
        unsigned long count = 0;
        if (std::sscanf(line, "Mixer ready: %lu AUs in %lf seconds", &count, &run.seconds) == 2) break;
    }
    if (run.seconds >= 0) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        run.residentMegabytes = residentMegabytes(pid);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::fclose(lines);
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

constexpr int runs = 7;

}  // namespace

int main() {
    // A display of its own is not needed, and the runs must not touch the user's
    // settings or cache.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", TONEBENCH_BENCH_CONFIG, 1);
    setenv("XDG_CACHE_HOME", TONEBENCH_BENCH_CACHE, 1);
    std::vector<double> cold, warm, coldSize, warmSize;
    for (int i = 0; i < runs; ++i) {
        std::filesystem::remove_all(TONEBENCH_BENCH_CACHE);
        Run first = runOnce();
        Run second = runOnce();
        if (first.seconds < 0 || second.seconds < 0) {
            std::fprintf(stderr, "the program did not get ready\n");
            return 1;
        }
        cold.push_back(first.seconds * 1000);
        warm.push_back(second.seconds * 1000);
        coldSize.push_back(first.residentMegabytes);
        warmSize.push_back(second.residentMegabytes);
    }
    std::printf("Mixer ready cold: %.0f ms, warm: %.0f ms\n", median(cold), median(warm));
    std::printf("resident a second after ready: cold %.0f MB, warm %.0f MB (medians of %d runs)\n",
                median(coldSize), median(warmSize), runs);
}
