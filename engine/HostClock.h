#pragma once
// The musical position the render cycle publishes once per block, and the two
// queries every plug-in is given to read it from any thread.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/units/Unit.h"

namespace tb::engine {

struct HostClock {
    std::atomic<double> bpm{0};
    std::atomic<double> beat{0};
    std::atomic<double> sample{0};
    std::atomic<int32_t> offset{0};
    std::atomic<uint64_t> flags{0};  // bit 0: run token changed, bit 1: moving
};

// Makes the queries on the calling thread read `clock` instead of their own, until
// called with null: the render thread's master chain reads its block's clock while
// the next block's tracks, ahead, already read theirs. Render thread; never blocks.
void readClockInstead(const HostClock* clock);

// Query functions holding their own reference to the clock.
platform::MusicalContextQuery musicalContextQuery(std::shared_ptr<HostClock> clock);
platform::TransportStateQuery transportStateQuery(std::shared_ptr<HostClock> clock);

}  // namespace tb::engine
