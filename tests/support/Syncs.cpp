/*
 * Stands in front of the C library's fsync, fdatasync and rename, and passes calls on to the real
 * functions found through dlsym. While logging is on, each sync and each successful rename takes
 * the next entry of a fixed table, and a copy of that table is handed out on request. Descriptors
 * become paths through /proc/self/fd, so the log speaks of names. A second flag makes folder syncs
 * fail before they reach the real call.
 */
#include "support/Syncs.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using FdCall = int (*)(int);
using RenameCall = int (*)(const char*, const char*);

// Looked up before main: dlsym may allocate, and the first sync may come inside a
// counted span.
FdCall realFsync = nullptr, realFdatasync = nullptr;
RenameCall realRename = nullptr;
// RTLD_NEXT searches only the objects after this one; a default lookup could find the wrappers
// below, which would then call themselves without end.
__attribute__((constructor)) void findRealCalls() {
    realFsync = reinterpret_cast<FdCall>(::dlsym(RTLD_NEXT, "fsync"));
    realFdatasync = reinterpret_cast<FdCall>(::dlsym(RTLD_NEXT, "fdatasync"));
    realRename = reinterpret_cast<RenameCall>(::dlsym(RTLD_NEXT, "rename"));
}

std::atomic<bool> failing{false}, logging{false};

struct Entry {
    tb::test::SyncCall::Kind kind;
    char path[512], to[512];
};
std::array<Entry, 1024> entries;
std::atomic<size_t> claimed{0}, written{0};

void record(tb::test::SyncCall::Kind kind, const char* path, const char* to = "") {
    if (!logging) return;
    // One atomic step gives each thread an entry of its own. Past the table's end the count still
    // rises, but nothing is stored.
    const size_t at = claimed++;
    if (at >= entries.size()) return;
    entries[at].kind = kind;
    std::snprintf(entries[at].path, sizeof entries[at].path, "%s", path);
    std::snprintf(entries[at].to, sizeof entries[at].to, "%s", to);
    ++written;
}

void recordFd(tb::test::SyncCall::Kind fileKind, int fd) {
    if (!logging) return;
    struct stat info {};
    const bool folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    char link[32], path[512];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink writes no terminator and returns -1 on failure, so a byte is kept free and a failed
    // lookup becomes an empty path.
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    path[n > 0 ? size_t(n) : 0] = '\0';
    record(folder ? tb::test::SyncCall::Kind::folderSync : fileKind, path);
}

}  // namespace

namespace tb::test {

void failFolderSyncs(bool on) { failing = on; }

void logSyncs(bool on) {
    if (on) {
        logging = false;
        claimed = 0;
        written = 0;
    }
    logging = on;
}

std::vector<SyncCall> loggedSyncs() {
    std::vector<SyncCall> calls;
    const size_t n = std::min(written.load(), entries.size());
    for (size_t i = 0; i < n; ++i) calls.push_back({entries[i].kind, entries[i].path, entries[i].to});
    return calls;
}

}  // namespace tb::test

extern "C" int fsync(int fd) {
    recordFd(tb::test::SyncCall::Kind::fileSync, fd);
    struct stat info {};
    if (failing && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EIO;
        return -1;
    }
    return realFsync(fd);
}

extern "C" int fdatasync(int fd) {
    recordFd(tb::test::SyncCall::Kind::dataSync, fd);
    return realFdatasync(fd);
}

extern "C" int rename(const char* from, const char* to) {
    const int result = realRename(from, to);
    // A failed rename leaves no entry, whereas a sync is logged before it is tried, whatever its
    // result.
    if (result == 0) record(tb::test::SyncCall::Kind::rename, from, to);
    return result;
}
