/*
 * Takes the place of the C library's fsync and reports EIO for directories while a switch is on.
 */
#include "support/FailingSync.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> failing{false};

}  // namespace

namespace tb::test {

void failFolderSyncs(bool on) { failing = on; }

}  // namespace tb::test

extern "C" int fsync(int fd) {
    struct stat info {};
    if (failing && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EIO;
        return -1;
    }
    // RTLD_NEXT looks past this definition; calling fsync by name here would recurse.
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}
