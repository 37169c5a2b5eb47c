/*
 * Carries jobs from the render thread to a worker thread and the answers back, over two rings that
 * each have one writer and one reader. schedule() stores a job and wakes loop(), which runs the
 * plug-in's work call; what that call answers goes through respond() into the second ring, where
 * deliverResponses() picks it up. Jobs are refused until start() has a work function to run.
 */
#include "platform/units/lv2/Lv2Worker.h"

#include <cstring>

namespace tb::platform::lv2 {

MessageRing::MessageRing(uint32_t capacity) : buffer_(capacity) {}

// Positions only grow and are wrapped here, so a message may be split over the end. With 65536
// bytes, 4 bytes at position 65534 put 2 at the end of the buffer and 2 at its front.
void MessageRing::copyIn(uint64_t at, const void* data, uint32_t size) {
    size_t start = at % buffer_.size();
    size_t first = std::min<size_t>(size, buffer_.size() - start);
    std::memcpy(buffer_.data() + start, data, first);
    std::memcpy(buffer_.data(), static_cast<const uint8_t*>(data) + first, size - first);
}

void MessageRing::copyOut(uint64_t at, void* out, uint32_t size) const {
    size_t start = at % buffer_.size();
    size_t first = std::min<size_t>(size, buffer_.size() - start);
    std::memcpy(out, buffer_.data() + start, first);
    std::memcpy(static_cast<uint8_t*>(out) + first, buffer_.data(), size - first);
}

bool MessageRing::write(const void* data, uint32_t size) {
    uint64_t w = written_.load(std::memory_order_relaxed);
    uint64_t r = read_.load(std::memory_order_acquire);
    // w - r is what is still unread. The 4-byte size counts too, so an empty ring of 65536 bytes
    // takes a message of at most 65532.
    if (w + sizeof(size) + size - r > buffer_.size()) return false;
    copyIn(w, &size, sizeof(size));
    copyIn(w + sizeof(size), data, size);
    // Stored last, with release: a reader that sees the new position also sees the bytes.
    written_.store(w + sizeof(size) + size, std::memory_order_release);
    return true;
}

uint32_t MessageRing::read(void* out, uint32_t capacity) {
    uint64_t r = read_.load(std::memory_order_relaxed);
    uint64_t w = written_.load(std::memory_order_acquire);
    if (w == r) return 0;
    uint32_t size = 0;
    copyOut(r, &size, sizeof(size));
    if (size <= capacity) copyOut(r + sizeof(size), out, size);
    // Moves on even when the message was too big for `out`: it is dropped rather than blocking
    // those behind it.
    read_.store(r + sizeof(size) + size, std::memory_order_release);
    return size <= capacity ? size : 0;
}

Worker::Worker(std::function<void(bool)> busy) : job_(ringSize), response_(ringSize), busy_(std::move(busy)) {}

Worker::~Worker() { stop(); }

void Worker::start(const LV2_Worker_Interface* interface, LV2_Handle handle) {
    // The old thread reads interface_ and handle_, so it must have ended before they change.
    stop();
    interface_ = interface;
    handle_ = handle;
    if (!interface_ || !interface_->work) return;
    running_.store(true);
    thread_ = std::thread([this] { loop(); });
}

void Worker::stop() {
    if (!thread_.joinable()) return;
    // Cleared before the wake, so that the thread finds it false and returns; a job already
    // running is finished first.
    running_.store(false);
    wake_.release();
    thread_.join();
}

LV2_Worker_Status Worker::schedule(LV2_Worker_Schedule_Handle h, uint32_t size, const void* data) {
    auto* self = static_cast<Worker*>(h);
    if (!self->running_.load() || !self->jobs_.write(data, size)) return LV2_WORKER_ERR_NO_SPACE;
    self->wake_.release();
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status Worker::respond(LV2_Worker_Respond_Handle h, uint32_t size, const void* data) {
    auto* self = static_cast<Worker*>(h);
    return self->responses_.write(data, size) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

void Worker::loop() {
    for (;;) {
        wake_.acquire();
        if (!running_.load()) return;
        // One wake per job, but a job that did not fit was never written.
        if (uint32_t size = jobs_.read(job_.data(), uint32_t(job_.size()))) {
            busy_(true);
            interface_->work(handle_, &Worker::respond, this, size, job_.data());
            busy_(false);
        }
    }
}

void Worker::deliverResponses() {
    if (!interface_ || !interface_->work_response) return;
    while (uint32_t size = responses_.read(response_.data(), uint32_t(response_.size())))
        interface_->work_response(handle_, size, response_.data());
}

void Worker::endRun() {
    if (interface_ && interface_->end_run) interface_->end_run(handle_);
}

}  // namespace tb::platform::lv2
