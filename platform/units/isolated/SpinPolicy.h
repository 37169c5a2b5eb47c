#pragma once
// Whether the render thread waits for a helper's answer awake (spinning) before it
// sleeps. Spinning saves this thread the scheduler's wake-up when the helper answers
// within the spin, as it does while blocks come back to back; a helper whose processor
// has gone idle between blocks wakes slowly and answers after the spin, so spinning
// only burns the time before the sleep. After a few spins in a row end that way the
// thread sleeps at once, and spins again now and then to notice when it would pay.
// Render thread only; never blocks or allocates.
#include <cstdint>

namespace tb::platform::isolated {

class SpinPolicy {
public:
    static constexpr uint32_t missesBeforeSleeping = 4;
    static constexpr uint32_t blocksBetweenProbes = 32;

    // Whether to spin for this block.
    bool spin() {
        if (misses_ < missesBeforeSleeping) return true;
        if (++asleep_ <= blocksBetweenProbes) return false;
        asleep_ = 0;
        return true;
    }
    // After a spin: whether the answer came during it.
    void spun(bool answered) {
        if (answered) misses_ = 0;
        else if (misses_ < missesBeforeSleeping) ++misses_;
    }

private:
    uint32_t misses_ = 0;  // spins in a row that ended before the answer
    uint32_t asleep_ = 0;  // blocks waited asleep since the last spin
};

}  // namespace tb::platform::isolated
