// How fast a busy rack renders to a file: a session with the built-in synth on all four
// tracks, each playing its test sequence into the delay and the reverb, and the
// compressor on the master, rendered by tonebench-render as a user runs it. Prints the
// rendered time over the wall-clock time of the whole run, start-up and loading included.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "session/Session.h"

extern char** environ;

using namespace tb;

namespace {

constexpr double seconds = 64;  // 32 bars at 120 beats per minute

Insert builtin(platform::FourCC type, const char* subtype, const char* name) {
    platform::FourCC code = 0;
    for (int i = 0; i < 4; ++i) code = code << 8 | uint8_t(subtype[i]);
    return {Plugin{type, code, platform::fourcc("Tnbc"), "Tonebench", name}, std::nullopt, false};
}

Session busyRack() {
    Session s;
    s.units.resize(19);
    for (int track = 0; track < 4; ++track) {
        s.units[size_t(4 * track)] = builtin(platform::kind::instrument, "syn1", "Synth");
        s.units[size_t(4 * track + 1)] = builtin(platform::kind::effect, "dly1", "Delay");
        s.units[size_t(4 * track + 2)] = builtin(platform::kind::effect, "rvb1", "Reverb");
    }
    s.units[16] = builtin(platform::kind::effect, "cmp1", "Compressor");
    s.levels.assign(5, Level{-6, 0, false, false});
    for (int track = 0; track < 4; ++track) s.levels[size_t(track)].sequence = true;
    s.levels[4].db = 0;
    s.tempo = 120;
    s.output = "speakers";
    s.sources.resize(4);
    return s;
}

// Wall-clock seconds of one whole render; negative when it failed.
double renderOnce(const std::filesystem::path& session, const std::filesystem::path& output) {
    const std::string length = std::to_string(int(seconds));
    std::vector<std::string> words{TONEBENCH_RENDER, session.string(), "-o", output.string(), "--seconds", length};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
}

}  // namespace

int main() {
    const auto folder = std::filesystem::temp_directory_path() / ("tonebench-bench-render-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    writeSession(busyRack(), folder / "busy.json");
    std::vector<double> speeds;
    for (int i = 0; i < 5; ++i) {
        const double took = renderOnce(folder / "busy.json", folder / "busy.wav");
        if (took <= 0) {
            std::fprintf(stderr, "tonebench-render failed\n");
            std::filesystem::remove_all(folder);
            return 1;
        }
        speeds.push_back(seconds / took);
    }
    std::filesystem::remove_all(folder);
    std::sort(speeds.begin(), speeds.end());
    std::printf("offline render: %.0f × real time (median of %zu runs of %.0f s, whole process; range %.0f to %.0f)\n",
                speeds[speeds.size() / 2], speeds.size(), seconds, speeds.front(), speeds.back());
}
