// tonebench-unit-host: runs plug-ins for a host, in a process of their own: the units
// of one strip, or a single plug-in, as the host asks.
//
// File descriptor 3 is the control connection, 4 the shared memory (both made by the
// host); the argument is the host's process id. The main thread answers control
// calls; a render thread renders a run of units whenever the host raises the request
// word, then raises the done word. The helper quits when the connection closes, or
// dies with its host. Given `--describe <format>` after the process id, it describes
// the format's files the host names on descriptor 3 instead, and maps no memory.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/units/isolated/DescribeServer.h"
#include "platform/units/isolated/HelperServer.h"
#include "platform/units/lv2/Lv2UiThread.h"

int main(int argc, char** argv) {
    using namespace tb::platform::isolated;
    constexpr int controlSocket = 3;
    constexpr int sharedMemory = 4;
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the host
    // A host that died before the line above is no longer there to send it.
    if (argc > 1 && getppid() != pid_t(std::atoll(argv[1]))) return 2;
    signal(SIGPIPE, SIG_IGN);
    // What a plug-in runs must not hold the connection open after the helper is gone.
    fcntl(controlSocket, F_SETFD, FD_CLOEXEC);
    if (argc > 3 && std::string_view(argv[2]) == "--describe") {
        close(sharedMemory);
        _exit(serveDescriptions(argv[3], controlSocket));  // the plug-ins' libraries stay loaded
    }

    struct stat memory{};
    if (fstat(sharedMemory, &memory) != 0 || size_t(memory.st_size) < sizeof(SharedBlock)) return 2;
    void* mapped = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, sharedMemory, 0);
    if (mapped == MAP_FAILED) return 2;
    close(sharedMemory);
    // Interfaces that need a plug-in's instance run here, in a toolkit of their own.
    tb::platform::lv2::allowToolkitHere();
    HelperServer server(*static_cast<SharedBlock*>(mapped), controlSocket);  // the block: made by the host
    server.serve();
    // The render thread may be inside a plug-in: leave without running destructors.
    _exit(0);
}
