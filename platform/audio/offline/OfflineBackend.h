#pragma once
// "Offline Render": a stereo device with no clock of its own. Whoever renders offline
// pulls each block with `pull`, on its own thread, as fast as the engine can go; the
// sample time advances by the frames pulled, so the beat clock sees a steady device.
#include "platform/audio/Backend.h"

namespace tb::platform::audio {

class OfflineBackend : public Backend {
public:
    static constexpr const char* uid = "tonebench:offline-render";

    OfflineBackend(double rate, uint32_t buffer) : rate_(rate), buffer_(buffer) {}

    std::vector<DeviceInfo> scan() override { return {current()}; }
    std::optional<DeviceInfo> info(const std::string& id) override;
    std::optional<std::string> defaultOutput() override { return std::string(uid); }
    // The rate and the block size are fixed at creation: a render keeps them throughout.
    Status setRate(const std::string& id, double rate) override;
    Status setBuffer(const std::string& id, uint32_t frames) override;
    Status openOutput(const std::string& id, const OutputRoute& route,
                      std::unique_ptr<BackendStream>& stream) override;
    Status openInput(const std::string& id, const InputRoute& route,
                     std::unique_ptr<BackendStream>& stream) override;

    // One block of `frames` from the started output into two channel buffers; silence
    // when no output runs. Never allocates. Not to be called while the output opens or
    // closes.
    void pull(float* left, float* right, uint32_t frames);
    // Frames pulled while an output ran.
    double sampleTime() const { return sampleTime_; }

private:
    class Stream;
    DeviceInfo current() const { return {uid, "Offline Render", rate_, buffer_, 2, 0, false}; }

    double rate_;
    uint32_t buffer_;
    const OutputRoute* running_ = nullptr;  // the started stream's route
    double sampleTime_ = 0;
};

}  // namespace tb::platform::audio
