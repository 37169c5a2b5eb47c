#include "platform/units/isolated/HelperProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

extern char** environ;

namespace tb::platform::isolated {

namespace {

pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, int socket,
            int memory, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies; every other descriptor stays behind.
    posix_spawn_file_actions_adddup2(&actions, socket, 3);
    if (memory >= 0) posix_spawn_file_actions_adddup2(&actions, memory, 4);
    // Whatever the host opened without close-on-exec (a library's, say) stays behind.
    posix_spawn_file_actions_addclosefrom_np(&actions, memory >= 0 ? 5 : 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The helper starts with default signal handling, whatever the host has blocked.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A group of its own, ended as one.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        error = std::strerror(result);
        return 0;
    }
    return pid;
}

}  // namespace

std::unique_ptr<HelperProcess> HelperProcess::start(const std::string& program,
                                                    const std::vector<std::string>& arguments,
                                                    int socket, int memory,
                                                    std::function<void()> exited,
                                                    std::string& error) {
    // The watching thread starts the process: the helper ends itself when the thread
    // that started it ends (so it never outlives a host that was killed), and this
    // thread ends only after the helper.
    std::promise<pid_t> started;
    std::unique_ptr<HelperProcess> process(new HelperProcess(std::move(exited)));
    process->watcher_ = std::thread([&, state = process->state_] {
        pid_t pid = spawn(program, arguments, socket, memory, error);
        state->pid = pid;
        // Not reaped yet, so the pid is still this child's.
        if (pid) state->pidfd = int(syscall(SYS_pidfd_open, pid, 0));
        started.set_value(pid);
        if (pid) watch(state);
    });
    if (!started.get_future().get()) {
        process->watcher_.join();
        process->state_->exited = true;
        return nullptr;
    }
    return process;
}

HelperProcess::HelperProcess(std::function<void()> exited) : state_(std::make_shared<State>()) {
    state_->onExit = std::move(exited);
}

HelperProcess::State::~State() {
    if (pidfd >= 0) close(pidfd);
}

HelperProcess::~HelperProcess() {
    constexpr auto reapWait = std::chrono::seconds(2);
    bool gone;
    {
        std::unique_lock lock(state_->mutex);
        state_->closing = true;
        if (!state_->exited) ::kill(-state_->pid, SIGKILL);
        gone = state_->changed.wait_for(lock, reapWait, [this] { return state_->exited; });
    }
    if (!watcher_.joinable()) return;
    // The last owner may let go inside the exit report, on the watching thread itself;
    // a process that outlasts SIGKILL is left to the watcher, which holds its state.
    if (watcher_.get_id() == std::this_thread::get_id() || !gone) watcher_.detach();
    else watcher_.join();
}

void HelperProcess::watch(const std::shared_ptr<State>& state) {
    // Wait without reaping first: until it is reaped the pid cannot be reused, so
    // kill() under the lock never hits another process, nor a group not its own.
    siginfo_t info{};
    while (waitid(P_PID, id_t(state->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    bool report;
    {
        std::lock_guard lock(state->mutex);
        ::kill(-state->pid, SIGKILL);  // what the helper started, which may hold its socket
        report = !state->closing;
        while (waitpid(state->pid, &state->status, 0) < 0 && errno == EINTR) {
        }
        state->exited = true;
    }
    state->changed.notify_all();
    if (!report || !state->onExit) return;
    const std::function<void()> exited = state->onExit;  // the report may end the object's life
    exited();
}

bool HelperProcess::exited() const {
    std::lock_guard lock(state_->mutex);
    return state_->exited;
}

std::string HelperProcess::exitDescription() const {
    std::lock_guard lock(state_->mutex);
    const int status = state_->status;
    if (!state_->exited) return "is still running";
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "ended";
}

bool HelperProcess::waitForExit(int milliseconds) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return state_->exited; });
}

void HelperProcess::kill() {
    std::lock_guard lock(state_->mutex);
    if (!state_->exited) ::kill(-state_->pid, SIGKILL);
}

void HelperProcess::killNow() {
    // A process descriptor cannot name a stranger, even once the pid is reused.
    if (state_->pidfd >= 0) syscall(SYS_pidfd_send_signal, state_->pidfd, SIGKILL, nullptr, 0);
}

std::string findProgram(const std::string& name, const char* variable, const std::string& built) {
    namespace fs = std::filesystem;
    auto runnable = [](const fs::path& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; };
    if (const char* chosen = std::getenv(variable); chosen && runnable(chosen)) return chosen;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path beside = self.parent_path() / name;
        if (runnable(beside)) return beside;
    }
    if (!built.empty() && runnable(fs::path(built) / name)) return fs::path(built) / name;
    return {};
}

std::string helperProgram() {
    return findProgram("tonebench-unit-host", "TONEBENCH_UNIT_HOST", TONEBENCH_PROGRAMS_DIR);
}

}  // namespace tb::platform::isolated
