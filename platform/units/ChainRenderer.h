#pragma once
// Units that render together in one place away from the render thread (one helper
// process for a strip): a run of consecutive units of a strip renders there in one go,
// with one wake-up each way per block. The first unit's input is pulled through its
// input callback, each unit's output is the next one's input, and a unit that fails
// leaves the signal as it was, as if the units had rendered one after the other here.
#include <cstdint>

#include "platform/units/Types.h"

namespace tb::platform {

class Unit;

// Where a run had best render.
struct RunPlacement {
    // The processor the caller waits on idle meanwhile, or -1 when it goes on with
    // other work.
    int32_t cpu = -1;
    // The caller's real-time priority (SCHED_FIFO), 0 when it has none: a helper
    // renders just below it, so that it never holds up the caller on its processor.
    int32_t priority = 0;
    // When every wait on a run of this cycle ends, on the monotonic clock in
    // nanoseconds; 0 for the renderer's own share of the block from the run's start.
    int64_t deadline = 0;
};

// The share of a block's period that the waits of one cycle on its runs take at most,
// together: the cycle's deadline is this far into the period from its start.
inline constexpr double cycleDeadlineShare = 0.5;

class ChainRenderer {
public:
    virtual ~ChainRenderer() = default;
    // The longest run one block can hold.
    virtual uint32_t longestRun() const = 0;

    // Sets the run of `count` units (each one whose chainRenderer() is this) going
    // for the block and returns at once. Every start is followed by one finish.
    // Render thread; never allocates, locks or blocks.
    virtual void start(Unit* const* units, uint32_t count, const TimeStamp& time, uint32_t frames,
                       const RunPlacement& placement) = 0;
    // Waits for the run, at most until its deadline, and delivers its output into
    // `list` as a unit's render does (a missed block as silence). `statuses` gets each
    // unit's own status. A status other than ok is a failure of the whole run (the
    // helper is gone), and every unit of it has failed. Render thread; never
    // allocates or locks; blocks until the deadline at most.
    virtual Status finish(RenderFlags* flags, uint32_t frames, BufferList& list, Status* statuses) = 0;
    // How long the last run finished took to render there, in nanoseconds; 0 when it
    // was not rendered. Render thread; never blocks.
    virtual int64_t renderedNanoseconds() const = 0;

    // Between start and finish: waits until the run set going is done (true) or until
    // `until` on the monotonic clock, in nanoseconds (false: not done yet); finish
    // still delivers it. Render thread; never allocates or locks.
    virtual bool await(int64_t until) = 0;
    // Between start and finish: lets a run placed on the caller's processor go on
    // elsewhere, because it holds up the runs queued behind it there. Render thread;
    // one system call.
    virtual void moveAway() = 0;
};

}  // namespace tb::platform
