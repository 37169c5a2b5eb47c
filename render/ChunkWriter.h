#pragma once
// The render's file written on a thread of its own: the render fills one chunk while
// the disk takes the one before, and the file gets them in order. A failed write comes
// back from the next call. One thread calls it.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/WavWriter.h"

namespace tb::render {

class ChunkWriter {
public:
    static constexpr uint32_t chunkFrames = platform::WavWriter::chunkFrames;

    explicit ChunkWriter(std::unique_ptr<platform::WavWriter> writer);
    // Waits for the chunk being written; the file is closed if `close` was not called.
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    // The chunk to fill next, chunkFrames per channel.
    float* left() { return filling().left.data(); }
    float* right() { return filling().right.data(); }
    // Hands the filled chunk's first `frames` over to be written and waits for the one
    // before it, whose buffers are filled next. False with `error` once a write failed.
    bool submit(uint32_t frames, std::string& error);
    // Waits for the last chunk, then finalises and closes the file.
    bool close(std::string& error);

private:
    struct Chunk {
        std::vector<float> left = std::vector<float>(chunkFrames), right = std::vector<float>(chunkFrames);
    };
    Chunk& filling() { return chunks_[next_]; }
    bool settle(std::string& error);  // waits until no chunk is being written
    void serve();

    std::unique_ptr<platform::WavWriter> writer_;
    Chunk chunks_[2];
    int next_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    const Chunk* pending_ = nullptr;  // handed over, not yet written
    uint32_t pendingFrames_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    std::string failure_;  // the first write that failed
    std::thread thread_;
};

}  // namespace tb::render
