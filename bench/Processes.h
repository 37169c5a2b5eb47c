#pragma once
// What the benchmarks that time whole programs need around them: a private JACK
// server, and the CPU time a process, one of its threads or a process with all its
// descendants has taken, to the nanosecond (the scheduler's own account).
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace tb::bench {

// Runs a command to its end; its exit status, -1 when it did not start or was killed.
inline int run(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private JACK server (dummy driver, 48000 Hz, 256 frames unless asked otherwise)
// for as long as it lives; JACK clients started after it reach it through
// JACK_DEFAULT_SERVER. `realtime` asks for real-time scheduling, where allowed.
class PrivateJack {
public:
    explicit PrivateJack(const std::string& name, uint32_t frames = 256, bool realtime = false)
        : name_(name), pidfile_("/tmp/" + name + ".pid") {
        started_ = run({"/bin/bash", TONEBENCH_JACKD_SCRIPT, "start", name_, pidfile_, std::to_string(frames),
                        realtime ? "realtime" : "plain"}) == 0;
        if (started_) setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    }
    ~PrivateJack() {
        if (started_) run({"/bin/bash", TONEBENCH_JACKD_SCRIPT, "stop", pidfile_});
    }
    PrivateJack(const PrivateJack&) = delete;
    PrivateJack& operator=(const PrivateJack&) = delete;
    bool started() const { return started_; }

private:
    std::string name_, pidfile_;
    bool started_ = false;
};

// Nanoseconds on a CPU of the task whose /proc folder this is (a process's own folder
// counts its main thread only); -1 when it is gone.
inline int64_t taskRuntime(const std::string& folder) {
    std::ifstream file(folder + "/schedstat");
    int64_t ns = -1;
    file >> ns;
    return file ? ns : -1;
}

inline std::string taskName(const std::string& folder) {
    std::ifstream file(folder + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

inline std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') names.push_back(e->d_name);
        closedir(dir);
    }
    return names;
}

// Every thread of a process, by thread id, with its runtime.
inline std::map<pid_t, int64_t> threadRuntimes(pid_t pid) {
    std::map<pid_t, int64_t> times;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    for (const auto& tid : entries(tasks))
        if (const int64_t ns = taskRuntime(tasks + tid); ns >= 0) times[std::stoi(tid)] = ns;
    return times;
}

inline int64_t processRuntime(pid_t pid) {
    int64_t sum = 0;
    for (const auto& [tid, ns] : threadRuntimes(pid)) sum += ns;
    return sum;
}

// The process and every process below it (the program's plug-in helpers), by pid.
inline std::map<pid_t, int64_t> treeRuntimes(pid_t root) {
    std::map<pid_t, pid_t> parents;
    for (const auto& name : entries("/proc/")) {
        std::ifstream file("/proc/" + name + "/stat");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');  // the command name may hold spaces
        if (close == std::string::npos || close + 4 > text.size()) continue;
        parents[std::stoi(name)] = std::atoi(text.c_str() + close + 4);  // after ") S "
    }
    std::map<pid_t, int64_t> times;
    std::vector<pid_t> open{root};
    while (!open.empty()) {
        const pid_t pid = open.back();
        open.pop_back();
        times[pid] = processRuntime(pid);
        for (const auto& [child, parent] : parents)
            if (parent == pid) open.push_back(child);
    }
    return times;
}

// CPU time taken between two readings of the same processes, as a share of one core
// in per cent; processes that came or went in between count from their reading.
inline double share(const std::map<pid_t, int64_t>& before, const std::map<pid_t, int64_t>& after,
                    double seconds) {
    int64_t ns = 0;
    for (const auto& [pid, t] : after) {
        auto it = before.find(pid);
        ns += t - (it == before.end() ? 0 : it->second);
    }
    return 100.0 * double(ns) / 1e9 / seconds;
}

// Whether an executable of that name is on the PATH.
inline bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= folders.size();) {
        const size_t end = std::min(folders.find(':', at), folders.size());
        if (access((folders.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace tb::bench
