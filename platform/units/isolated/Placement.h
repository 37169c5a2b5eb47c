#pragma once
// Keeps a helper's render thread where its host wants it. On the processor its host
// waits on, when the host names one: both of a block's wake-ups then stay on that
// processor, where the host has just gone idle, and no other processor has to be
// woken for them. When the host names none (it renders other units meanwhile), the
// thread may run anywhere it could at first. And just below the host's real-time
// priority (normal scheduling when the host has none): a helper that woke its host on
// the host's processor would otherwise hold it up there, and the scheduler would move
// the host to another processor for it, block after block. A change costs a system
// call; the same answer twice costs nothing. The host may move and lower the thread
// from outside (a late block); a new `moves` count makes the next block set both
// again. Render thread only (it changes the calling thread); never allocates or
// blocks.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>

namespace tb::platform::isolated {

class Placement {
public:
    Placement() {
        if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) CPU_ZERO(&allowed_);
    }

    void follow(int32_t cpu, int32_t hostPriority, uint32_t moves) {
        if (moves != moves_) {
            moves_ = moves;
            cpu_ = priority_ = -2;  // unknown: whatever the host set stands until now
        }
        if (hostPriority != priority_) {
            priority_ = hostPriority;
            sched_param param{};
            param.sched_priority = std::max(hostPriority - 1, sched_get_priority_min(SCHED_FIFO));
            pthread_setschedparam(pthread_self(), hostPriority > 0 ? SCHED_FIFO : SCHED_OTHER,
                                  hostPriority > 0 ? &param : &normal_);
        }
        if (cpu == cpu_) return;
        cpu_ = cpu;
        cpu_set_t set = allowed_;
        if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed_)) {
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
        }
        if (CPU_COUNT(&set) > 0) sched_setaffinity(0, sizeof set, &set);
    }

private:
    cpu_set_t allowed_;
    int32_t cpu_ = -1;       // as the thread started: anywhere allowed
    int32_t priority_ = -1;  // not set yet
    uint32_t moves_ = 0;
    sched_param normal_{};
};

}  // namespace tb::platform::isolated
