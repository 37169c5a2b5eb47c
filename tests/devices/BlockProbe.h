#pragma once
// An instrument that records, on the render thread and without allocating, the
// size of each block, whether its sample time follows on from the block before and
// the shortest step between the host times of two blocks.
#include <atomic>
#include <cstdint>

#include "platform/units/Unit.h"

namespace tb::testing {

class BlockProbe : public platform::Unit {
public:
    BlockProbe() : Unit(0, 1) {}

    platform::Status render(platform::RenderFlags*, const platform::TimeStamp& time, uint32_t,
                            uint32_t frames, platform::BufferList& list) override {
        if (blocks.load() > 0 && time.sampleTime != next_) gaps.fetch_add(1);
        if (frames != size.load()) otherSizes.fetch_add(1);
        if (blocks.load() > 0 && time.hostTime - lastHost_ < shortestStep.load())
            shortestStep = time.hostTime - lastHost_;
        next_ = time.sampleTime + frames;
        lastHost_ = time.hostTime;
        framesSeen.fetch_add(frames);
        blocks.fetch_add(1);
        for (uint32_t c = 0; c < list.count; ++c)
            for (uint32_t k = 0; k < frames; ++k) static_cast<float*>(list.buffers[c].data)[k] = 0;
        return platform::status::ok;
    }

    std::atomic<uint32_t> size{0};  // the block size every block should have
    std::atomic<uint64_t> blocks{0}, framesSeen{0}, gaps{0}, otherSizes{0};
    std::atomic<uint64_t> shortestStep{UINT64_MAX};  // nanoseconds

private:
    double next_ = 0;
    uint64_t lastHost_ = 0;
};

}  // namespace tb::testing
