// The program's own cost at rest: the real program on a private JACK server (dummy
// driver, 48000 Hz, 256 frames) on the offscreen platform, nothing loaded and the
// transport stopped. Prints the CPU time it takes over ten seconds after its ready
// line, as a share of one core, and how much of it the main thread takes.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Launch.h"

namespace {

constexpr int measuredSeconds = 10;

// User and system clock ticks of a process or one of its threads.
long ticks(const std::string& statPath) {
    std::ifstream file(statPath);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

int run(const char* const argv[]) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main() {
    const std::string server = "tonebench-idle-" + std::to_string(getpid());
    const std::string pidfile = "/tmp/" + server + ".pid";
    const char* start[] = {"/bin/bash", TONEBENCH_JACKD_SCRIPT, "start", server.c_str(), pidfile.c_str(), nullptr};
    const char* stop[] = {"/bin/bash", TONEBENCH_JACKD_SCRIPT, "stop", pidfile.c_str(), nullptr};
    if (run(start) != 0) {
        std::fprintf(stderr, "the private JACK server did not start\n");
        return 1;
    }
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", TONEBENCH_BENCH_CONFIG, 1);

    const tb::bench::Launched launched = tb::bench::launchProgram();
    if (!launched.output) {
        run(stop);
        return 1;
    }
    const pid_t pid = launched.pid;
    FILE* lines = launched.output;
    bool ready = false;
    char line[256];
    while (!ready && std::fgets(line, sizeof line, lines)) ready = std::string(line).rfind("Mixer ready: ", 0) == 0;

    int result = 1;
    if (ready) {
        const std::string process = "/proc/" + std::to_string(pid);
        const long hz = sysconf(_SC_CLK_TCK);
        const long before = ticks(process + "/stat"), mainBefore = ticks(process + "/task/" + std::to_string(pid) + "/stat");
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(measuredSeconds));
        const long after = ticks(process + "/stat"), mainAfter = ticks(process + "/task/" + std::to_string(pid) + "/stat");
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        if (before >= 0 && after >= 0) {
            const double share = 100.0 * double(after - before) / double(hz) / took.count();
            const double mainShare = 100.0 * double(mainAfter - mainBefore) / double(hz) / took.count();
            std::printf("idle cpu: %.2f %% of a core (main thread %.2f %%, other threads %.2f %%)\n", share,
                        mainShare, share - mainShare);
            result = 0;
        }
    } else {
        std::fprintf(stderr, "the program did not get ready\n");
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::fclose(lines);
    run(stop);
    return result;
}
