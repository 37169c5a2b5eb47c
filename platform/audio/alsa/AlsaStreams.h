#pragma once
// ALSA PCM access for the backend: hardware limits, and the threads that run one
// playback or capture stream each.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/Backend.h"

namespace tb::platform::audio::alsa {

struct Settings {
    std::string pcm;
    uint32_t channels = 0;
    uint32_t rate = 0;
    uint32_t period = 0;  // frames per cycle
};

// The most channels one direction of a PCM takes; nothing when it cannot be opened
// (no such direction, busy, or gone).
std::optional<uint32_t> probeChannels(const std::string& pcm, bool playback);
// Whether one direction of a PCM accepts the rate together with the period size.
Status check(const std::string& pcm, bool playback, uint32_t rate, uint32_t period);

// `inUse` counts the open streams of the device while they exist.
Status openOutput(const Settings& settings, const OutputRoute& route,
                  std::shared_ptr<std::atomic<int>> inUse, std::unique_ptr<BackendStream>& stream);
Status openInput(const Settings& settings, const InputRoute& route,
                 std::shared_ptr<std::atomic<int>> inUse, std::unique_ptr<BackendStream>& stream);

}  // namespace tb::platform::audio::alsa
