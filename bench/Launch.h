#pragma once
// Starts the program as it is run, its standard output piped back and its errors
// discarded, for the benchmarks that time the whole program.
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tb::bench {

struct Launched {
    pid_t pid = 0;
    FILE* output = nullptr;  // the program's standard output; null when it did not start
};

inline Launched launchProgram(const std::vector<std::string>& arguments = {}) {
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char program[] = TONEBENCH_PROGRAM;
    std::vector<char*> argv{program};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Launched launched;
    const int spawned = posix_spawn(&launched.pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return {};
    }
    launched.output = fdopen(out[0], "r");
    return launched;
}

}  // namespace tb::bench
