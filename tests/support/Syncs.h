#pragma once
// The calls that make a file durable, watched and failed on demand: the one part of a
// save that real file systems can neither show afterwards (the page cache survives a
// killed process) nor be made to fail. Linking Syncs.cpp into a test puts its fsync,
// fdatasync and rename in front of the C library's.
#include <string>
#include <vector>

namespace tb::test {

// While on, fsync of a folder fails with EIO; files sync as always. Any thread.
void failFolderSyncs(bool on);

struct SyncCall {
    enum class Kind { fileSync, dataSync, folderSync, rename };
    Kind kind;
    std::string path;  // the file or folder synced, or the file renamed
    std::string to;    // a rename's new name
    bool operator==(const SyncCall&) const = default;
};

// Starts a fresh log of every sync and rename in the process, or stops it. The calls
// record without allocating, so the log may run beside an allocation counter; it holds
// the first 1024 calls. Any thread.
void logSyncs(bool on);
// The calls logged so far, in order. Allocates.
std::vector<SyncCall> loggedSyncs();

}  // namespace tb::test
