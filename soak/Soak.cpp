// tonebench-soak: every installed plug-in of every format (LV2_PATH, LADSPA_PATH,
// DSSI_PATH, CLAP_PATH, VST3_PATH, or the default locations) put through a trial, isolated as the program runs
// it, inside a child process of the soak's own with a time limit, so that whatever a
// plug-in does the soak goes on.
// Prints one row per plug-in and the totals.
//
//   tonebench-soak [-j JOBS] [-t SECONDS] [FILTER]
//
// FILTER keeps the plug-ins whose identifier (URI, file) or name contains it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/units/clap/ClapFormat.h"
#include "platform/units/ladspa/LadspaFormat.h"
#include "platform/units/lv2/Lv2Provider.h"
#include "platform/units/vst3/Vst3Format.h"
#include "soak/Trial.h"

namespace {

using namespace tb;
using Clock = std::chrono::steady_clock;

// Results in order of precedence: a row shows the first that applies.
const char* const outcomes[] = {"fails to load", "crashed", "hung", "non-finite output",
                                "allocates in run", "state fails", "ok"};

struct Child {
    size_t plugin = 0;
    pid_t pid = 0;
    int pipe = -1;
    Clock::time_point deadline;
    std::string received;
};

struct Result {
    std::string outcome = "ok";
    std::string detail;
};

void write(int fd, const std::string& line) {
    std::string text = line + "\n";
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += size_t(n);
    }
}

pid_t start(platform::Registry& registry, const platform::Component& component, Child& child) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);  // so that ending it ends whatever the plug-in started too
        close(fds[0]);
        // Plug-ins talk on the standard streams; the table is the soak's own.
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        int out = fds[1];
        soak::runTrial(registry, component,
                       {[out](const std::string& stage) { write(out, "stage\t" + stage); },
                        [out](const std::string& finding, const std::string& detail) {
                            write(out, "finding\t" + finding + "\t" + detail);
                        }});
        write(out, "done");
        _exit(0);
    }
    close(fds[1]);
    child.pid = pid;
    child.pipe = fds[0];
    return pid;
}

// The verdict on a child that has ended (or been ended).
Result judge(const Child& child, int status, bool timedOut) {
    std::string stage = "start";
    std::vector<std::pair<std::string, std::string>> findings;
    bool done = false;
    size_t at = 0;
    while (at < child.received.size()) {
        size_t end = child.received.find('\n', at);
        if (end == std::string::npos) break;
        std::string line = child.received.substr(at, end - at);
        at = end + 1;
        if (line == "done") done = true;
        else if (line.starts_with("stage\t")) stage = line.substr(6);
        else if (line.starts_with("finding\t")) {
            std::string rest = line.substr(8);
            size_t tab = rest.find('\t');
            findings.emplace_back(rest.substr(0, tab), tab == std::string::npos ? "" : rest.substr(tab + 1));
        }
    }
    if (timedOut) findings.emplace_back("hung", "during " + stage);
    else if (WIFSIGNALED(status))
        findings.emplace_back("crashed", std::string(strsignal(WTERMSIG(status))) + " during " + stage);
    else if (!done || WEXITSTATUS(status) != 0)
        findings.emplace_back("crashed", "exited with " + std::to_string(WEXITSTATUS(status)) + " during " + stage);
    Result result;
    for (const char* outcome : outcomes) {
        for (const auto& [finding, detail] : findings) {
            if (finding != outcome) continue;
            if (result.outcome == "ok") result.outcome = finding;
            result.detail += (result.detail.empty() ? "" : "; ") + finding + ": " + detail;
        }
    }
    if (result.outcome != "ok" && findings.size() == 1) result.detail = findings[0].second;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned jobs = std::max(1u, unsigned(sysconf(_SC_NPROCESSORS_ONLN)) / 2);
    int limit = 120;
    std::string filter;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-j" && i + 1 < argc) jobs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "-t" && i + 1 < argc) limit = std::max(1, std::atoi(argv[++i]));
        else if (arg.starts_with("-")) {
            std::fprintf(stderr, "usage: tonebench-soak [-j JOBS] [-t SECONDS] [FILTER]\n");
            return 2;
        } else filter = arg;
    }

    // Some plug-ins start a Qt application of their own when the host has none; without
    // a display they get the platform the program uses then.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // No pool: the scan's threads are gone before the first fork.
    std::vector<std::shared_ptr<platform::ComponentProvider>> providers = platform::ladspa::providers(std::nullopt);
    providers.insert(providers.begin(), std::make_shared<platform::lv2::Lv2Provider>());
    providers.push_back(platform::clap::provider(std::nullopt));
    providers.push_back(platform::vst3::provider(std::nullopt));
    platform::Registry registry(providers);
    std::vector<platform::Component> plugins;
    for (const auto& provider : providers)
        for (const auto& c : provider->components())
            if (filter.empty() || c.identifier.find(filter) != std::string::npos ||
                c.name.find(filter) != std::string::npos)
                plugins.push_back(c);
    std::sort(plugins.begin(), plugins.end(), [](auto& a, auto& b) { return a.name < b.name; });
    std::fprintf(stderr, "%zu plug-ins, %u at a time, %d s each at most\n", plugins.size(), jobs, limit);

    std::vector<Result> results(plugins.size());
    std::vector<Child> running;
    size_t next = 0, finished = 0;
    auto started = Clock::now();
    while (finished < plugins.size()) {
        while (running.size() < jobs && next < plugins.size()) {
            Child child;
            child.plugin = next++;
            child.deadline = Clock::now() + std::chrono::seconds(limit);
            if (start(registry, plugins[child.plugin], child) < 0) {
                results[child.plugin] = {"crashed", "could not start a child"};
                ++finished;
                continue;
            }
            running.push_back(std::move(child));
        }
        std::vector<pollfd> fds;
        for (auto& c : running) fds.push_back({c.pipe, POLLIN, 0});
        poll(fds.data(), fds.size(), 100);
        for (size_t i = 0; i < running.size();) {
            Child& c = running[i];
            char buffer[4096];
            bool closed = false;
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                ssize_t n = read(c.pipe, buffer, sizeof buffer);
                if (n > 0) c.received.append(buffer, size_t(n));
                else closed = true;
            }
            bool late = Clock::now() > c.deadline;
            if (!closed && !late) {
                ++i;
                continue;
            }
            if (!closed) kill(-c.pid, SIGKILL);
            int status = 0;
            waitpid(c.pid, &status, 0);
            close(c.pipe);
            results[c.plugin] = judge(c, status, !closed);
            std::fprintf(stderr, "[%zu/%zu] %s: %s\n", ++finished, plugins.size(),
                         plugins[c.plugin].name.c_str(), results[c.plugin].outcome.c_str());
            fds.erase(fds.begin() + long(i));
            running.erase(running.begin() + long(i));
        }
    }

    std::map<std::string, size_t> totals;
    std::printf("%-18s %-48s %s\n", "result", "plug-in", "detail");
    for (size_t i = 0; i < plugins.size(); ++i) {
        ++totals[results[i].outcome];
        std::printf("%-18s %-48s %s\n", results[i].outcome.c_str(), plugins[i].name.c_str(),
                    results[i].detail.c_str());
    }
    double minutes = std::chrono::duration<double>(Clock::now() - started).count() / 60;
    std::printf("\n%zu plug-ins in %.1f minutes:", plugins.size(), minutes);
    for (const char* outcome : outcomes) std::printf(" %s %zu;", outcome, totals[outcome]);
    std::printf("\n");
}
