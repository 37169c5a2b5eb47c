#pragma once
// The copy of an unsaved rack that a running program keeps, so that a crash (of the
// program, the desktop or the power) loses little: one document per running program
// in the recovery folder, beside a lock file that the program holds while it lives.
// The system lets go of the lock however the process ends, so a document whose lock
// is free was left by a run that did not quit cleanly, and a live program's document
// is never taken for one.
#include <QDateTime>
#include <QString>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/tasks/SerialQueue.h"
#include "platform/tasks/Task.h"
#include "session/Session.h"

namespace tb {

// $XDG_STATE_HOME/tonebench/recovery, else ~/.local/state/tonebench/recovery; empty
// when neither is known. Any thread.
std::filesystem::path recoveryFolder();

// A lock on a file, held while this object lives and never inherited by the
// processes the program starts.
class FileLock {
public:
    // Takes the lock on `file` (made if missing) without waiting; false when another
    // holder has it, this process included. Blocks briefly on the file system.
    bool take(const std::filesystem::path& file);
    ~FileLock();
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

// A document left by a run that did not quit cleanly, claimed: while this object
// lives, no other program offers it. Main thread.
struct LeftRecovery {
    std::filesystem::path document;
    QDateTime written;              // when it was last written, local time
    std::optional<QString> origin;  // the session file the rack came from, if it still is one
    // Removes the document and what belongs to it; blocks briefly on the file system.
    void remove() const;
    FileLock lock;
};

class Recovery {
public:
    // Takes a name of its own in `folder`, which is made (readable by the user alone)
    // if missing. Throws FileError when the folder cannot be made or the lock taken.
    // Main thread.
    explicit Recovery(std::filesystem::path folder);
    // Removes this program's document once the writes queued before it have ended,
    // unless it is to be kept.
    ~Recovery();

    // Replaces the document with `session` and the file it came from on the
    // recovery's own thread, and resumes on the main thread with what the writing
    // threw. Main thread.
    platform::Task<void> write(Session session, std::optional<QString> origin);
    // Removes the document after the writes queued before; main thread, never blocks.
    void discard();
    // Leaves the document for the next start to offer, as if the program had crashed.
    void keep() { kept_ = true; }
    // Whether a document was written since the last discard. Main thread.
    bool holds() const { return holds_; }
    const std::filesystem::path& document() const { return document_; }

    // The newest document left by a run that did not quit cleanly, claimed; none
    // without one. Clears away the locks and temporary files such runs left.
    // Main thread; blocks briefly on the file system.
    std::unique_ptr<LeftRecovery> claimLeft() const;

private:
    std::filesystem::path folder_, document_, origin_, lockFile_;
    FileLock lock_;
    bool holds_ = false;
    bool kept_ = false;
    std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace tb
