// Reading a session file within the size limit, and replacing one atomically and
// durably: a failure or a killed process at any moment up to the rename leaves the
// earlier file whole; after it, the new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "rack/HostError.h"
#include "rack/Text.h"
#include "session/Session.h"

namespace tb {

namespace fs = std::filesystem;

FileError::FileError(const fs::path& file, int error)
    : description(file.filename().string() + ": " + std::strerror(error)) {}

namespace {

// Closes on every path; a failure to close a file that was only read is of no interest.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

void writeAll(int fd, const char* data, size_t size, const fs::path& file) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(file, errno);
        }
        data += n;
        size -= size_t(n);
    }
}

// A new file next to `destination` that no one else uses, made with the permissions a
// new file gets (0666 less the umask).
std::pair<int, fs::path> createTemporary(const fs::path& destination) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = destination;
        candidate.replace_filename("." + destination.filename().string() + "." +
                                   std::to_string(random()) + ".tmp");
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return {fd, candidate};
        if (errno != EEXIST) throw FileError(destination, errno);
    }
    throw FileError(destination, EEXIST);
}

// The file a save replaces: the target of a symbolic link, so the link stays.
fs::path resolved(const fs::path& destination) {
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(destination, error))) {
        fs::path target = fs::canonical(destination, error);
        if (!error) return target;
    }
    return fs::absolute(destination, error);
}

void syncFolder(const fs::path& folder) {
    Descriptor dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) throw FileError(folder, errno);
    if (::fsync(dir.fd) != 0 && errno != EINVAL) throw FileError(folder, errno);
}

}  // namespace

Session readSession(const fs::path& file) {
    Descriptor in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throw FileError(file, errno);
    struct stat info {};
    if (::fstat(in.fd, &info) != 0) throw FileError(file, errno);
    const auto tooLarge = [] { return HostError(rackText("Session exceeds 64 MiB")); };
    if (S_ISREG(info.st_mode) && info.st_size > sessionLimit) throw tooLarge();
    // The length may change while reading: read at most one byte more than the limit.
    const size_t most = size_t(sessionLimit + 1);
    std::string text(std::min(most, size_t(std::max<off_t>(info.st_size, 0)) + 1), '\0');
    size_t filled = 0;
    for (;;) {
        if (filled == text.size()) {
            if (text.size() == most) break;
            text.resize(std::min(most, 2 * text.size()));
        }
        const ssize_t n = ::read(in.fd, text.data() + filled, text.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(file, errno);
        }
        if (n == 0) break;
        filled += size_t(n);
    }
    if (int64_t(filled) > sessionLimit) throw tooLarge();
    text.resize(filled);
    return decodeSession(text);
}

void writeSession(const Session& session, const fs::path& destination) {
    writeDurably(encodeSession(session), destination);
}

void writeDurably(const std::string& text, const fs::path& destination) {
    const fs::path target = resolved(destination);
    auto [fd, temporary] = createTemporary(target);
    Descriptor out{fd};
    try {
        // A replaced file keeps its permissions (and owner, where we may set it).
        struct stat old {};
        if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
            if (::fchmod(out.fd, old.st_mode & 07777) != 0) throw FileError(target, errno);
            if (::fchown(out.fd, old.st_uid, old.st_gid) != 0) { /* not ours to give away */ }
        }
        writeAll(out.fd, text.data(), text.size(), target);
        if (::fsync(out.fd) != 0) throw FileError(target, errno);
        if (::close(out.release()) != 0) throw FileError(target, errno);
        if (::rename(temporary.c_str(), target.c_str()) != 0) throw FileError(target, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // From here on the new file is the one in place, whatever the sync says.
    try {
        syncFolder(target.parent_path());
    } catch (const FileError& e) {
        throw UnsyncedSave(e);
    }
}

}  // namespace tb
