#pragma once
// What each real device backend (JACK, ALSA, Null Output) provides to the system
// device layer, which turns it into properties, ids and streams. Devices are named by
// their persistent uid; every call may come from any non-real-time thread.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <time.h>

#include "platform/audio/DeviceLayer.h"

namespace tb::platform::audio {

struct DeviceInfo {
    std::string uid;  // persistent and unique across backends
    std::string name;
    double rate = 0;
    uint32_t buffer = 0;
    uint32_t outputs = 0;
    uint32_t inputs = 0;
    bool interleaved = false;  // one buffer holding every channel, or one per channel
    bool operator==(const DeviceInfo&) const = default;
};

// Where and how an output stream plays: the engine's left and right go to device
// channels `left` and `right`; the rest stay silent.
struct OutputRoute {
    uint32_t left = 0;
    uint32_t right = 1;
    RenderCallback callback = nullptr;
    void* context = nullptr;
    uint32_t maximumFrames = 4096;
};

struct InputRoute {
    ObjectId device = 0;  // passed back to the callback
    IOProc proc = nullptr;
    void* context = nullptr;
};

class BackendStream {
public:
    virtual ~BackendStream() = default;
    virtual Status start() = 0;
    // Returns once the callback can no longer be running.
    virtual Status stop() = 0;
    // The real-time (SCHED_FIFO) priority of the thread that runs the callback once
    // started, 0 when it runs at normal priority.
    virtual int realtimePriority() const { return 0; }
};

class Backend {
public:
    virtual ~Backend() = default;
    // Looks at the backend's devices afresh and returns them in its own order.
    virtual std::vector<DeviceInfo> scan() = 0;
    // The device as of the last scan; nothing once it is gone.
    virtual std::optional<DeviceInfo> info(const std::string& uid) = 0;
    // The backend's preferred output among its devices, if it has one.
    virtual std::optional<std::string> defaultOutput() = 0;
    virtual Status setRate(const std::string& uid, double rate) = 0;
    virtual Status setBuffer(const std::string& uid, uint32_t frames) = 0;
    virtual Status openOutput(const std::string& uid, const OutputRoute& route,
                              std::unique_ptr<BackendStream>& stream) = 0;
    virtual Status openInput(const std::string& uid, const InputRoute& route,
                             std::unique_ptr<BackendStream>& stream) = 0;
};

// The host time of a cycle: monotonic nanoseconds.
inline uint64_t hostNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

// One device cycle of `frames` into two channel buffers, cut into pieces the engine
// accepts, with the stream's sample time advancing by the frames rendered. Real-time
// safe. A failing piece leaves silence.
inline void renderRoute(const OutputRoute& route, float* left, float* right, uint32_t frames,
                        double& sampleTime, uint64_t hostTime) {
    const uint32_t most = std::max<uint32_t>(1, route.maximumFrames);
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(most, frames - done);
        AudioBuffer buffers[2] = {{1, n * 4, left + done}, {1, n * 4, right + done}};
        BufferList list{2, buffers};
        TimeStamp time{sampleTime, hostTime, 1};
        RenderFlags flags = 0;
        if (route.callback(route.context, &flags, &time, 0, n, &list) != status::ok ||
            (flags & renderFlag::outputIsSilence)) {
            std::fill_n(left + done, n, 0.f);
            std::fill_n(right + done, n, 0.f);
        }
        sampleTime += n;
        done += n;
    }
}

}  // namespace tb::platform::audio
