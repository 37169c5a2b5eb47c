/*
 * Two chunks take turns: the caller fills one while the writer thread writes the other. The
 * handover goes through `pending_` and `busy_` under the mutex, and one condition variable wakes
 * both sides.
 */
#include "render/ChunkWriter.h"

namespace tb::render {

// `thread_` is the last member declared, so all that serve() uses exists before it starts.
ChunkWriter::ChunkWriter(std::unique_ptr<platform::WavWriter> writer)
    : writer_(std::move(writer)), thread_([this] { serve(); }) {}

ChunkWriter::~ChunkWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ChunkWriter::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return pending_ || stopping_; });
        // Tested instead of `stopping_`, so a chunk already handed over is still written before
        // the thread ends.
        if (!pending_) return;
        const Chunk& chunk = *pending_;
        const uint32_t frames = pendingFrames_;
        pending_ = nullptr;
        busy_ = true;
        lock.unlock();
        std::string error;
        const bool written = failure_.empty() && writer_->write(chunk.left.data(), chunk.right.data(), frames, error);
        lock.lock();
        if (!written && failure_.empty()) failure_ = error;
        busy_ = false;
        changed_.notify_all();
    }
}

bool ChunkWriter::settle(std::string& error) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !pending_ && !busy_; });
    if (failure_.empty()) return true;
    error = failure_;
    return false;
}

bool ChunkWriter::submit(uint32_t frames, std::string& error) {
    // Frees the other chunk before the swap below makes it the one to fill.
    if (!settle(error)) return false;
    {
        std::lock_guard lock(mutex_);
        pending_ = &chunks_[next_];
        pendingFrames_ = frames;
    }
    changed_.notify_all();
    next_ = 1 - next_;
    return true;
}

bool ChunkWriter::close(std::string& error) { return settle(error) && writer_->close(error); }

}  // namespace tb::render
