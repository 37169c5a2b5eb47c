/*
 * Renders a started output's route on demand, in the caller's thread, with time derived from the
 * sample count. Opening makes a stream that holds its own copy of the route; starting it points
 * the backend at that copy, and pull renders through the pointer. The pointer has no lock, and the
 * stream refers back to the backend, so the backend must outlive its streams.
 */
#include "platform/audio/offline/OfflineBackend.h"

#include <algorithm>

namespace tb::platform::audio {

class OfflineBackend::Stream : public BackendStream {
public:
    Stream(OfflineBackend& backend, const OutputRoute& route) : backend_(backend), route_(route) {}
    // Clears the backend's pointer before route_ is destroyed, so pull cannot follow it into a
    // dead stream.
    ~Stream() override { stop(); }
    Status start() override {
        backend_.running_ = &route_;
        return status::ok;
    }
    Status stop() override {
        // If another stream has started since, running_ points at that one's route and must stay.
        if (backend_.running_ == &route_) backend_.running_ = nullptr;
        return status::ok;
    }

private:
    OfflineBackend& backend_;
    OutputRoute route_;
};

std::optional<DeviceInfo> OfflineBackend::info(const std::string& id) {
    if (id != uid) return std::nullopt;
    return current();
}

Status OfflineBackend::setRate(const std::string& id, double rate) {
    if (id != uid) return status::badDevice;
    return rate == rate_ ? status::ok : status::paramError;
}

Status OfflineBackend::setBuffer(const std::string& id, uint32_t frames) {
    if (id != uid) return status::badDevice;
    return frames == buffer_ ? status::ok : status::paramError;
}

Status OfflineBackend::openOutput(const std::string& id, const OutputRoute& route,
                                  std::unique_ptr<BackendStream>& stream) {
    if (id != uid) return status::badDevice;
    stream = std::make_unique<Stream>(*this, route);
    return status::ok;
}

Status OfflineBackend::openInput(const std::string& id, const InputRoute&,
                                 std::unique_ptr<BackendStream>&) {
    return status::badDevice;  // it has no inputs
}

void OfflineBackend::pull(float* left, float* right, uint32_t frames) {
    // Silence returns early and leaves the sample time where it was.
    if (!running_) {
        std::fill_n(left, frames, 0.0f);
        std::fill_n(right, frames, 0.0f);
        return;
    }
    // The host time follows the virtual clock, so that nothing depends on the wall clock.
    const uint64_t host = uint64_t(sampleTime_ / rate_ * 1e9);
    renderRoute(*running_, left, right, frames, sampleTime_, host);
}

}  // namespace tb::platform::audio
