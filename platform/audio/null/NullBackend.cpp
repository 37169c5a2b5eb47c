/*
 * Offers one fixed output device whose audio goes nowhere, paced by the host clock. The backend
 * keeps the rate and buffer size under a mutex, and openOutput hands a copy of both to a new
 * stream. The stream's thread renders a buffer, sleeps until the next deadline and repeats, so a
 * later setRate or setBuffer reaches only streams opened afterwards.
 */
#include "platform/audio/null/NullBackend.h"

#include <cmath>

#include "platform/audio/AudioThread.h"

namespace tb::platform::audio {

namespace {

// Renders one buffer every buffer period on its own thread; the buffers are made
// before the thread starts, so the loop never allocates.
class NullStream : public ThreadedStream {
public:
    NullStream(const OutputRoute& route, double rate, uint32_t buffer)
        : route_(route), rate_(rate), buffer_(buffer), left_(buffer), right_(buffer) {}
    // Stops here because the thread runs this class's run and writes left_ and right_, which are
    // already gone when the base destructor runs.
    ~NullStream() override { stop(); }

private:
    void run() override {
        // For 256 frames at 48000 Hz this gives 5333333 ns.
        const uint64_t period = uint64_t(std::llround(buffer_ * 1e9 / rate_));
        uint64_t deadline = hostNanoseconds();
        while (thread_.running().load()) {
            renderRoute(route_, left_.data(), right_.data(), buffer_, sampleTime_, deadline);
            // Counting from the old deadline, not from the present time, keeps late wake-ups from
            // adding up to drift.
            deadline += period;
            const uint64_t now = hostNanoseconds();
            if (now > deadline + period) deadline = now;  // fell behind: do not catch up in a burst
            sleepUntil(deadline, thread_.running());
        }
    }

    OutputRoute route_;
    double rate_;
    uint32_t buffer_;
    std::vector<float> left_, right_;
    double sampleTime_ = 0;
};

}  // namespace

// Takes the mutex itself, which is not recursive, so a caller must not hold it.
DeviceInfo NullBackend::current() {
    std::lock_guard lock(mutex_);
    return {uid, "Null Output", rate_, buffer_, 2, 0, false};
}

std::vector<DeviceInfo> NullBackend::scan() { return {current()}; }

std::optional<DeviceInfo> NullBackend::info(const std::string& id) {
    if (id != uid) return std::nullopt;
    return current();
}

std::optional<std::string> NullBackend::defaultOutput() { return std::string(uid); }

Status NullBackend::setRate(const std::string& id, double rate) {
    if (id != uid) return status::badDevice;
    // NaN compares false against both limits, so only the isfinite test catches it.
    if (!std::isfinite(rate) || rate < minimumRate || rate > maximumRate) return status::paramError;
    std::lock_guard lock(mutex_);
    rate_ = rate;
    return status::ok;
}

Status NullBackend::setBuffer(const std::string& id, uint32_t frames) {
    if (id != uid) return status::badDevice;
    if (frames < minimumBuffer || frames > maximumBuffer) return status::paramError;
    std::lock_guard lock(mutex_);
    buffer_ = frames;
    return status::ok;
}

Status NullBackend::openOutput(const std::string& id, const OutputRoute& route,
                               std::unique_ptr<BackendStream>& stream) {
    if (id != uid) return status::badDevice;
    const DeviceInfo device = current();
    stream = std::make_unique<NullStream>(route, device.rate, device.buffer);
    return status::ok;
}

Status NullBackend::openInput(const std::string&, const InputRoute&,
                              std::unique_ptr<BackendStream>&) {
    return status::badDevice;  // it has no inputs
}

}  // namespace tb::platform::audio
