#pragma once
// A RIFF WAVE file of interleaved stereo 32-bit float being written through libsndfile.
// Called from one thread at a time; every call may block on the disk, none allocates
// after `create`. Flushes to the disk run on a thread of the writer's own, so that a
// slow disk never holds up the writes. Failures are described with the file's name
// and the system's reason.
#include <cstdint>
#include <memory>
#include <string>

namespace tb::platform {

class WavWriter {
public:
    // The most frames one `write` takes.
    static constexpr uint32_t chunkFrames = 8192;

    // Creates the file, or replaces it, at `path` for `rate` frames per second. On
    // failure gives nothing and describes why in `error`.
    static std::unique_ptr<WavWriter> create(const std::string& path, int rate, std::string& error);
    // Closes the file if `close` was not called.
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Appends up to `chunkFrames` frames of the two channels. A write that would take
    // the file past what a WAV can hold (4 GiB) writes nothing and fails.
    bool write(const float* left, const float* right, uint32_t frames, std::string& error);
    // Brings the header's lengths up to what was written, so that the file is a whole
    // WAV as it stands; `durable` also starts a flush of the file to the disk, unless
    // one is still under way. A flush that failed fails the next call.
    bool updateHeader(bool durable, std::string& error);
    // Finalises the header, flushes the file to the disk and closes it. Once only.
    bool close(std::string& error);

    const std::string& path() const { return path_; }
    uint64_t frames() const { return frames_; }

private:
    struct Io;
    class Flusher;
    WavWriter(std::string path, std::unique_ptr<Io> io);
    bool fail(std::string& error, const char* what);

    std::string path_;
    std::unique_ptr<Io> io_;
    std::unique_ptr<Flusher> flusher_;  // ends before the file is closed
    std::unique_ptr<float[]> interleaved_;
    uint64_t frames_ = 0;
};

}  // namespace tb::platform
