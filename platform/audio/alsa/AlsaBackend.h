#pragma once
// ALSA hardware devices, for machines without a sound server: every hardware PCM is a
// device. Its nominal rate and buffer size are settings kept here per device and
// checked against what the hardware accepts; playback and capture each run on their
// own thread with their own clock.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/Backend.h"

namespace tb::platform::audio {

class AlsaBackend : public Backend {
public:
    struct Pcm {
        std::string uid;
        std::string name;
        std::string probe;   // the PCM whose hardware limits the settings are checked against
        std::string stream;  // the PCM streams are opened on (converting sample formats only)
        bool defaultCard = false;
    };

    // The hardware PCMs of every sound card.
    AlsaBackend();
    // A fixed list of PCMs instead of the cards.
    explicit AlsaBackend(std::vector<Pcm> pcms);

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
    struct Known {
        Pcm pcm;
        DeviceInfo info;
        bool present = false;
        std::shared_ptr<std::atomic<int>> inUse = std::make_shared<std::atomic<int>>(0);
    };
    Known* find(const std::string& uid);  // holds mutex_, present devices only

    std::optional<std::vector<Pcm>> fixed_;
    std::mutex mutex_;
    std::vector<Known> known_;  // kept across scans, so settings outlive a replug
};

}  // namespace tb::platform::audio
