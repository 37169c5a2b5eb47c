#pragma once
// A unit helper's process: started with its control socket and shared memory as file
// descriptors 3 and 4 (and no other of the host's; no 4 when `memory` is -1), and the host's process id as its
// argument, watched by a thread of its own that reaps it the moment it exits (so none
// is left a zombie) and reports the exit. Main thread or a background queue; never the
// audio threads.
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tb::platform::isolated {

class HelperProcess {
public:
    // Null with `error` set when the program cannot be started. `exited` runs on the
    // watching thread once the process is gone, unless this object is being destroyed.
    // The process leads a process group of its own, which goes with it: whatever a
    // plug-in started goes too.
    static std::unique_ptr<HelperProcess> start(const std::string& program,
                                                const std::vector<std::string>& arguments,
                                                int socket, int memory,
                                                std::function<void()> exited, std::string& error);
    // Kills the process unless it has exited, and reaps it; if it does not die in a
    // while (stuck in the kernel) the watching thread reaps it later on its own.
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return state_->pid; }
    // Readable once the process has exited: for poll beside its socket.
    int descriptor() const { return state_->pidfd; }
    bool exited() const;
    // How the process ended, for a message after "it": its exit status or the signal
    // that ended it, or that it still runs.
    std::string exitDescription() const;
    // Waits up to `milliseconds` for the process to exit by itself; true when it has.
    bool waitForExit(int milliseconds) const;
    // Ends the process and its group at once (it cannot be caught), unless it has
    // exited already.
    void kill();
    // The process alone, from the audio thread: one system call, no lock. Its group
    // follows once the watching thread sees it go.
    void killNow();

private:
    // What the watching thread shares with the object, so that it can outlive it.
    struct State {
        ~State();
        pid_t pid = 0;
        int pidfd = -1;
        std::function<void()> onExit;
        std::mutex mutex;
        std::condition_variable changed;
        bool exited = false;
        bool closing = false;
        int status = 0;  // as waitpid gave it, once exited
    };
    explicit HelperProcess(std::function<void()> exited);
    static void watch(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread watcher_;
};

// The program `name`: the one $`variable` names, else next to the running program,
// else in `built` (the build tree's). Empty when none is found. Any thread.
std::string findProgram(const std::string& name, const char* variable, const std::string& built);
// The helper program (tonebench-unit-host, $TONEBENCH_UNIT_HOST).
std::string helperProgram();

}  // namespace tb::platform::isolated
