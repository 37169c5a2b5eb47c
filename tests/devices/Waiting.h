#pragma once
// Bounded waits for tests of streams that run on their own threads.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "devices/Enumeration.h"
#include "engine/Render.h"

namespace tb::testing {

// Polls `done` every millisecond until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits without allocating until the engine has rendered `frames`, at most 5 seconds.
inline bool renderedAtLeast(const engine::Render& engine, uint64_t frames) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (engine.rendered() < frames) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The device `uid` as a scan lists it, scanning again while it is missing, at most 5
// seconds: a JACK client can fail to open for a moment while another test's server
// starts, and a scan without a client lists no JACK device.
inline std::optional<Device> scannedDevice(platform::audio::DeviceLayer& layer, const std::string& uid) {
    std::optional<Device> found;
    eventually([&] {
        if (auto devices = scanDevices(layer, {}))
            for (const Device& d : *devices)
                if (d.uid == uid) found = d;
        return found.has_value();
    });
    return found;
}

}  // namespace tb::testing
