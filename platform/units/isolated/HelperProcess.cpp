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
    posix_spawn_file_actions_adddup2(&actions, memory, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The helper starts with default signal handling, whatever the host has blocked.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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
    process->watcher_ = std::thread([&, self = process.get()] {
        pid_t pid = spawn(program, arguments, socket, memory, error);
        self->pid_ = pid;
        // Not reaped yet, so the pid is still this child's.
        if (pid) self->pidfd_ = int(syscall(SYS_pidfd_open, pid, 0));
        started.set_value(pid);
        if (pid) self->watch();
    });
    if (!started.get_future().get()) {
        process->watcher_.join();
        process->exited_ = true;
        return nullptr;
    }
    return process;
}

HelperProcess::HelperProcess(std::function<void()> exited) : onExit_(std::move(exited)) {}

HelperProcess::~HelperProcess() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    kill();
    if (!watcher_.joinable()) return;
    // The last owner may let go inside the exit report, on the watching thread itself.
    if (watcher_.get_id() == std::this_thread::get_id()) watcher_.detach();
    else watcher_.join();
    if (pidfd_ >= 0) close(pidfd_);
}

void HelperProcess::watch() {
    // Wait without reaping first: until it is reaped the pid cannot be reused, so
    // kill() under the lock never hits another process.
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    bool report;
    {
        std::lock_guard lock(mutex_);
        exited_ = true;
        report = !closing_;
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    changed_.notify_all();
    if (!report || !onExit_) return;
    const std::function<void()> exited = onExit_;  // the report may end this object's life
    exited();
}

bool HelperProcess::exited() const {
    std::lock_guard lock(mutex_);
    return exited_;
}

bool HelperProcess::waitForExit(int milliseconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return exited_; });
}

void HelperProcess::kill() {
    std::lock_guard lock(mutex_);
    if (!exited_) ::kill(pid_, SIGKILL);
}

void HelperProcess::killNow() {
    // A process descriptor cannot name a stranger, even once the pid is reused.
    if (pidfd_ >= 0) syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

std::string helperProgram() {
    namespace fs = std::filesystem;
    auto runnable = [](const fs::path& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; };
    if (const char* chosen = std::getenv("TONEBENCH_UNIT_HOST"); chosen && runnable(chosen)) return chosen;
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path beside = self.parent_path() / "tonebench-unit-host";
        if (runnable(beside)) return beside;
    }
#ifdef TONEBENCH_UNIT_HOST_PATH
    if (runnable(TONEBENCH_UNIT_HOST_PATH)) return TONEBENCH_UNIT_HOST_PATH;
#endif
    return {};
}

}  // namespace tb::platform::isolated
