/*
 * Keeps a crash copy of the session under a name unique to this run, and finds the copies that
 * earlier runs left. Document, origin and lock file share that name and differ in suffix. Writes
 * and removals of this run's copy go through one serial queue, so they take effect in the order
 * they were asked for. `claimLeft` starts from the lock files: a lock it can take means the run
 * behind it has ended, and the claim lasts as long as the returned object.
 */
#include "session/Recovery.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>

#include "platform/tasks/Background.h"

namespace tb {

namespace fs = std::filesystem;

namespace {

constexpr const char* documentSuffix = ".json";
constexpr const char* originSuffix = ".origin";
constexpr const char* lockSuffix = ".lock";

fs::path companion(const fs::path& folder, const std::string& name, const char* suffix) {
    return folder / (name + suffix);
}

// The writer's temporary files of `name`, left by a process that died while writing.
void removeTemporaries(const fs::path& folder, const std::string& name) {
    std::error_code error;
    // The closing dot keeps names apart: ".41-7." does not match a temporary file of "41-70".
    const std::string prefix = "." + name + ".";
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename().string().starts_with(prefix)) fs::remove(entry.path(), error);
}

// The session file named in an origin file: only an existing session file counts, so
// that a damaged or foreign companion can never make "Save" write anywhere else.
std::optional<QString> readOrigin(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(4096, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    const QString path = QString::fromUtf8(text);
    const QFileInfo info(path);
    // A text that fills all 4096 bytes may have been cut off, so it is refused rather than used as
    // a shorter path.
    if (text.empty() || text.size() == 4096 || !info.isAbsolute() || !path.endsWith(QStringLiteral(".json")) ||
        !info.isFile())
        return std::nullopt;
    return path;
}

}  // namespace

fs::path recoveryFolder() {
    // A relative or empty value is passed over. If neither variable serves, the empty path makes
    // the `Recovery` constructor throw.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return fs::path(state) / "tonebench" / "recovery";
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".local" / "state" / "tonebench" / "recovery";
    return {};
}

bool FileLock::take(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The lock belongs to this opening of the file, so a second `take` on the same file fails even
    // within one process. An earlier lock of this object is let go only after the new one is held.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

// The lock file goes last: if the removal is cut short, the next `claimLeft` still finds the name
// and finishes the work.
void LeftRecovery::remove() const {
    std::error_code error;
    const fs::path folder = document.parent_path();
    const std::string name = document.stem().string();
    fs::remove(document, error);
    fs::remove(companion(folder, name, originSuffix), error);
    removeTemporaries(folder, name);
    fs::remove(companion(folder, name, lockSuffix), error);
}

Recovery::Recovery(fs::path folder) : folder_(std::move(folder)) {
    std::error_code error;
    if (folder_.empty()) throw FileError("recovery", ENOENT);
    // True only when a folder was made, so the permissions of an existing one are left alone.
    if (fs::create_directories(folder_, error))
        fs::permissions(folder_, fs::perms::owner_all, error);
    if (error) throw FileError(folder_, error.value());
    std::random_device random;
    // Process numbers are used again after a while; the random part keeps this name from meeting
    // files of an earlier run.
    const std::string name = std::to_string(::getpid()) + "-" + std::to_string(random());
    document_ = companion(folder_, name, documentSuffix);
    origin_ = companion(folder_, name, originSuffix);
    lockFile_ = companion(folder_, name, lockSuffix);
    // The lock first: from now on no other program takes this name's files for left.
    if (!lock_.take(lockFile_)) throw FileError(lockFile_, errno ? errno : EWOULDBLOCK);
    queue_ = std::make_unique<platform::SerialQueue>("recovery");
}

Recovery::~Recovery() {
    if (!kept_) discard();
    queue_.reset();  // runs what was queued
    std::error_code error;
    // The lock file stays only when a kept document lies beside it, because `claimLeft` finds
    // documents through their locks. Kept with nothing written, or not kept, it goes.
    if (!holds_ || !kept_) fs::remove(lockFile_, error);
}

platform::Task<void> Recovery::write(Session session, std::optional<QString> origin) {
    holds_ = true;
    // The job owns copies of all it needs and does not touch this object from the queue's thread.
    auto job = [session = std::move(session), origin = std::move(origin), document = document_,
                originFile = origin_] {
        try {
            // Without an origin the companion is removed, so that this session is not paired with
            // the file of an earlier write.
            if (origin) writeDurably(origin->toStdString(), originFile);
            else fs::remove(originFile);
            writeDurably(encodeSession(session), document);
        } catch (const UnsyncedSave&) {
            // In place; only the folder's way to the disk is in doubt, and the next
            // write tries again.
        }
    };
    co_await queue_->run(std::move(job));
}

void Recovery::discard() {
    if (!holds_) return;
    holds_ = false;
    queue_->async([document = document_, origin = origin_] {
        std::error_code error;
        fs::remove(document, error);
        fs::remove(origin, error);
    });
}

std::unique_ptr<LeftRecovery> Recovery::claimLeft() const {
    std::unique_ptr<LeftRecovery> newest;
    std::error_code error;
    // The names are gathered first, since the loop below removes files from the folder being
    // listed.
    std::vector<fs::path> locks;
    for (const auto& entry : fs::directory_iterator(folder_, error))
        if (entry.path().extension() == lockSuffix && entry.path() != lockFile_) locks.push_back(entry.path());
    for (const fs::path& lockFile : locks) {
        auto left = std::make_unique<LeftRecovery>();
        if (!left->lock.take(lockFile)) continue;  // its program runs
        const std::string name = lockFile.stem().string();
        left->document = companion(folder_, name, documentSuffix);
        if (!fs::is_regular_file(left->document, error)) {
            left->remove();  // ended before it had anything to keep
            continue;
        }
        left->written = QFileInfo(QString::fromStdString(left->document.string())).lastModified();
        // Passing over a candidate frees its lock but leaves its files for a later start. With
        // documents from 10:00 and 10:05, the second is returned and the first stays on disk.
        if (newest && newest->written >= left->written) continue;
        left->origin = readOrigin(companion(folder_, name, originSuffix));
        newest = std::move(left);
    }
    return newest;
}

}  // namespace tb
