#pragma once
// Keeps a helper's render thread on the processor its host waits on, when the host
// names one: both of a block's wake-ups then stay on that processor, where the host
// has just gone idle, and no other processor has to be woken for them. When the host
// names none (it renders other units meanwhile), the thread may run anywhere it could
// at first. A change costs a system call; the same answer twice costs nothing.
// Render thread only (it moves the calling thread); never allocates or blocks.
#include <sched.h>

#include <cstdint>

namespace tb::platform::isolated {

class Placement {
public:
    Placement() {
        if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) CPU_ZERO(&allowed_);
    }

    void follow(int32_t cpu) {
        if (cpu == current_) return;
        current_ = cpu;
        cpu_set_t set = allowed_;
        if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed_)) {
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
        }
        if (CPU_COUNT(&set) > 0) sched_setaffinity(0, sizeof set, &set);
    }

private:
    cpu_set_t allowed_;
    int32_t current_ = -1;  // as the thread started: anywhere allowed
};

}  // namespace tb::platform::isolated
