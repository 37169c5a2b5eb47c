#pragma once
// "Null Output": a stereo device that is always present and plays into nothing,
// clocked by its own thread at its nominal rate, so the program always runs.
#include <mutex>

#include "platform/audio/Backend.h"

namespace tb::platform::audio {

class NullBackend : public Backend {
public:
    static constexpr const char* uid = "tonebench:null-output";
    static constexpr double minimumRate = 8000, maximumRate = 768000;
    static constexpr uint32_t minimumBuffer = 16, maximumBuffer = 8192;

    std::vector<DeviceInfo> scan() override;
    std::optional<DeviceInfo> info(const std::string& uid) override;
    std::optional<std::string> defaultOutput() override;
    Status setRate(const std::string& uid, double rate) override;
    Status setBuffer(const std::string& uid, uint32_t frames) override;
    Status openOutput(const std::string& uid, const OutputRoute& route,
                      std::unique_ptr<BackendStream>& stream) override;
    Status openInput(const std::string& uid, const InputRoute& route,
                     std::unique_ptr<BackendStream>& stream) override;

private:
    DeviceInfo current();

    std::mutex mutex_;
    double rate_ = 48000;
    uint32_t buffer_ = 256;
};

}  // namespace tb::platform::audio
