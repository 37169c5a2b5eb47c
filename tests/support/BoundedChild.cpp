#include "support/BoundedChild.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace tb::test {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif

// The size of a process's address space and how much of it is resident, in bytes.
struct Memory {
    uint64_t size = 0, resident = 0;
};

Memory memoryOf(const std::string& process) {
    static const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    std::ifstream statm("/proc/" + process + "/statm");
    Memory m;
    statm >> m.size >> m.resident;
    return {m.size * page, m.resident * page};
}

}  // namespace

BoundedRun runBounded(const std::function<int()>& body, const Bounds& bounds) {
    const Memory own = memoryOf("self");
    const pid_t child = ::fork();
    if (child == 0) {
        // A hard stop well past the bound, so that going past it shows before
        // allocations fail and a careful reader gives up on its own.
        if (!addressSanitizer) {
            const rlimit limit{rlim_t(own.size + 2 * bounds.memory), rlim_t(own.size + 2 * bounds.memory)};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        ::_exit(body());
    }
    BoundedRun run;
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, WNOHANG, &usage) != child) {
        const uint64_t resident = memoryOf(std::to_string(child)).resident;
        if (resident > own.resident + bounds.memory) run.end = BoundedRun::End::tooLarge;
        else if (std::chrono::steady_clock::now() - started > bounds.time) run.end = BoundedRun::End::tooSlow;
        if (run.end != BoundedRun::End::exited) {
            ::kill(child, SIGKILL);
            ::wait4(child, &status, 0, &usage);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const uint64_t peak = uint64_t(usage.ru_maxrss) * 1024;
    run.peakMemory = peak > own.resident ? peak - own.resident : 0;
    if (WIFSIGNALED(status)) run.end = BoundedRun::End::crashed;
    else if (run.peakMemory > bounds.memory) run.end = BoundedRun::End::tooLarge;
    else run.status = WEXITSTATUS(status);
    return run;
}

}  // namespace tb::test
