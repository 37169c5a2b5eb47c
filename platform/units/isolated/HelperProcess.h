#pragma once
// A unit helper's process: started with its control socket and shared memory as file
// descriptors 3 and 4, watched by a thread of its own that reaps it the moment it
// exits (so none is left a zombie) and reports the exit. Main thread or a background
// queue; never the audio threads.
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
    static std::unique_ptr<HelperProcess> start(const std::string& program,
                                                const std::vector<std::string>& arguments,
                                                int socket, int memory,
                                                std::function<void()> exited, std::string& error);
    // Kills the process unless it has exited, and reaps it.
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool exited() const;
    // Waits up to `milliseconds` for the process to exit by itself; true when it has.
    bool waitForExit(int milliseconds);
    // Ends the process at once (it cannot be caught), unless it has exited already.
    void kill();
    // The same from the audio thread: one system call, no lock.
    void killNow();

private:
    explicit HelperProcess(std::function<void()> exited);
    void watch();

    pid_t pid_ = 0;
    int pidfd_ = -1;
    std::function<void()> onExit_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool exited_ = false;
    bool closing_ = false;
    std::thread watcher_;
};

// The helper program: $TONEBENCH_UNIT_HOST, else next to the running program, else
// in the build tree. Empty when none is found.
std::string helperProgram();

}  // namespace tb::platform::isolated
