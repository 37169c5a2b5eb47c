// Time from program start to "Mixer ready": the program is started as it is run,
// on the offscreen platform, with the plug-ins installed on this machine, and each
// run's own ready line gives the figure. Each run is ended once it is ready.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Starts the program, waits for its ready line and ends it; the reported seconds.
double runOnce() {
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char program[] = TONEBENCH_PROGRAM;
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return -1;
    }
    FILE* lines = fdopen(out[0], "r");
    double seconds = -1;
    char line[256];
    while (std::fgets(line, sizeof line, lines)) {
        unsigned long count = 0;
        if (std::sscanf(line, "Mixer ready: %lu AUs in %lf seconds", &count, &seconds) == 2) break;
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::fclose(lines);
    return seconds;
}

void timeToReady(benchmark::State& state) {
    for (auto _ : state) {
        double seconds = runOnce();
        if (seconds < 0) {
            state.SkipWithError("the program did not get ready");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A display of its own is not needed, and the runs must not touch the user's settings.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_CONFIG_HOME", TONEBENCH_BENCH_CONFIG, 1);
    benchmark::RegisterBenchmark("time to Mixer ready", timeToReady)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(10)
        ->Repetitions(3)
        ->ReportAggregatesOnly(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
