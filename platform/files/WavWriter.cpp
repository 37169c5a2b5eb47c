/*
 * Writes stereo float audio through libsndfile, which reaches the file only through the callbacks
 * in Io, so that the errno of a failed read or write is kept. Samples pass from WavWriter::write
 * through an interleaving buffer to libsndfile and on to Io::write. A Flusher thread runs
 * fdatasync on the same descriptor when a durable header update asks for it, and leaves its error
 * for a later call to report. That thread must end before the descriptor is closed, so both close
 * and the destructor drop the Flusher first.
 */
#include "platform/files/WavWriter.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tb::platform {

namespace {

// The RIFF size field is 32 bits; keep room for the header's chunks.
constexpr uint64_t maxDataBytes = 0xFFFFFFFFull - 65536;
constexpr uint64_t bytesPerFrame = 2 * sizeof(float);

std::string quotedName(const std::string& path) {
    return "“" + std::filesystem::path(path).filename().string() + "”";
}

std::string systemReason(int code) { return std::system_category().message(code); }

// Flushes a freshly created file's directory entry, so that the file itself outlives
// a lost machine; a file system that cannot is no reason to refuse the recording.
void syncParent(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare name such as take.wav has an empty parent, which means the current directory.
    if (parent.empty()) parent = ".";
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// The file descriptor under libsndfile, so that the system's reason for a failure is
// kept and the file can be flushed to the disk.
struct WavWriter::Io {
    int fd = -1;
    // The errno of a failed read or write, 0 when there is none; libsndfile itself sees only a
    // short count.
    int lastError = 0;
    SNDFILE* file = nullptr;

    // sf_close writes the last header through the callbacks, so it needs the descriptor still
    // open.
    ~Io() {
        if (file) sf_close(file);
        if (fd >= 0) ::close(fd);
    }

    static Io& of(void* user) { return *static_cast<Io*>(user); }
    static sf_count_t length(void* user) {
        struct stat st {};
        return ::fstat(of(user).fd, &st) == 0 ? sf_count_t(st.st_size) : -1;
    }
    static sf_count_t seek(sf_count_t offset, int whence, void* user) {
        return ::lseek(of(user).fd, off_t(offset), whence);
    }
    static sf_count_t tell(void* user) { return ::lseek(of(user).fd, 0, SEEK_CUR); }
    static sf_count_t read(void* out, sf_count_t count, void* user) {
        ssize_t n;
        do n = ::read(of(user).fd, out, size_t(count));
        while (n < 0 && errno == EINTR);
        if (n < 0) of(user).lastError = errno;
        return n < 0 ? 0 : n;
    }
    static sf_count_t write(const void* data, sf_count_t count, void* user) {
        Io& io = of(user);
        const char* p = static_cast<const char*>(data);
        sf_count_t done = 0;
        // A partial write goes on from where it stopped: with 100 bytes asked and 60 taken, the
        // next call offers 40 from offset 60. A call that takes nothing counts as a full disk, so
        // the loop cannot spin.
        while (done < count) {
            ssize_t n = ::write(io.fd, p + done, size_t(count - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                io.lastError = n < 0 ? errno : ENOSPC;
                break;
            }
            done += n;
        }
        return done;
    }
};

// Flushes the file's data to the disk whenever asked, one flush at a time.
class WavWriter::Flusher {
public:
    explicit Flusher(int fd) : fd_(fd), thread_([this] { run(); }) {}
    // Waits for a flush under way; one asked for but not yet begun is dropped, because run tests
    // stopping_ first.
    ~Flusher() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Starts a flush unless one is under way.
    void request() {
        {
            std::lock_guard lock(mutex_);
            wanted_ = true;
        }
        wake_.notify_all();
    }
    // The error of a failed flush, once.
    int takeError() { return error_.exchange(0); }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return wanted_ || stopping_; });
            if (stopping_) return;
            // Cleared before the flush, so a request made while it runs leads to one more, and
            // several such requests merge into that one. The mutex is free meanwhile, so request
            // does not wait for the disk.
            wanted_ = false;
            lock.unlock();
            if (::fdatasync(fd_) != 0) error_ = errno;
            lock.lock();
        }
    }

    int fd_;
    std::atomic<int> error_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ = false, stopping_ = false;
    // Declared last, because the thread starts in the constructor and uses the members above at
    // once.
    std::thread thread_;
};

std::unique_ptr<WavWriter> WavWriter::create(const std::string& path, int rate, std::string& error) {
    auto io = std::make_unique<Io>();
    io->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (io->fd < 0) {
        error = "Cannot create " + quotedName(path) + ": " + systemReason(errno);
        return nullptr;
    }
    syncParent(path);
    static SF_VIRTUAL_IO calls = {&Io::length, &Io::seek, &Io::read, &Io::write, &Io::tell};
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT | SF_ENDIAN_FILE;
    // The address of the Io goes to libsndfile as the user pointer, so the object must stay where
    // it is; moving the unique_ptr into the writer does not move it.
    io->file = sf_open_virtual(&calls, SFM_WRITE, &info, io.get());
    if (!io->file) {
        const int code = io->lastError;
        error = "Cannot create " + quotedName(path) + ": " +
                (code ? systemReason(code) : std::string(sf_strerror(nullptr)));
        return nullptr;
    }
    // No PEAK chunk: it carries the time of writing, and the same audio must make the
    // same file.
    sf_command(io->file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return std::unique_ptr<WavWriter>(new WavWriter(path, std::move(io)));
}

WavWriter::WavWriter(std::string path, std::unique_ptr<Io> io)
    : path_(std::move(path)),
      io_(std::move(io)),
      flusher_(std::make_unique<Flusher>(io_->fd)),
      interleaved_(new float[2 * chunkFrames]) {}

WavWriter::~WavWriter() { flusher_.reset(); }

bool WavWriter::fail(std::string& error, const char* what) {
    const int code = io_->lastError;
    error = std::string(what) + " " + quotedName(path_) + ": " +
            (code ? systemReason(code) : std::string(sf_strerror(io_->file)));
    io_->lastError = 0;
    return false;
}

bool WavWriter::write(const float* left, const float* right, uint32_t frames, std::string& error) {
    if (frames > chunkFrames) frames = chunkFrames;
    // At 8 bytes a frame the limit is 536,862,719 frames, about 3 hours 6 minutes at 48,000 a
    // second.
    if ((frames_ + frames) * bytesPerFrame > maxDataBytes) {
        error = "Cannot write " + quotedName(path_) + ": a WAV file holds at most 4 GB";
        return false;
    }
    float* out = interleaved_.get();
    for (uint32_t i = 0; i < frames; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
    const sf_count_t written = sf_writef_float(io_->file, out, frames);
    // Frames that got through are counted even when the call then fails.
    if (written > 0) frames_ += uint64_t(written);
    if (written != sf_count_t(frames)) return fail(error, "Cannot write");
    return true;
}

bool WavWriter::updateHeader(bool durable, std::string& error) {
    if (int flushed = flusher_->takeError()) io_->lastError = flushed;
    if (io_->lastError) return fail(error, "Cannot write");
    // The new header goes out through Io::write, so a failed write shows in lastError.
    sf_command(io_->file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    if (io_->lastError) return fail(error, "Cannot write");
    if (durable) flusher_->request();
    return true;
}

bool WavWriter::close(std::string& error) {
    const int flushed = flusher_->takeError();
    flusher_.reset();
    if (flushed && !io_->lastError) io_->lastError = flushed;
    // Writes the final header, so it must come before the fsync; the null pointer then keeps ~Io
    // from closing the file twice.
    const int status = sf_close(io_->file);
    io_->file = nullptr;
    bool ok = status == 0 && io_->lastError == 0;
    if (!ok) {
        const int code = io_->lastError;
        error = "Cannot finish " + quotedName(path_) + ": " +
                (code ? systemReason(code) : std::string(sf_error_number(status)));
    }
    // Runs even after an earlier failure, but the first error is the one reported.
    if (::fsync(io_->fd) != 0 && ok) {
        error = "Cannot finish " + quotedName(path_) + ": " + systemReason(errno);
        ok = false;
    }
    ::close(io_->fd);
    io_->fd = -1;
    return ok;
}

}  // namespace tb::platform
