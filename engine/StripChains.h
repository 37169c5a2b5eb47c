#pragma once
// A strip's chain of slots, rendered in order into the strip's signal. Units that
// render here render whole on the calling thread; a run of consecutive units that a
// chain renderer (a helper process) holds is set going in one go and collected later,
// so that the runs of several strips, and the units rendered here meanwhile, overlap.
// Every function runs on an audio thread and never allocates, locks or blocks beyond
// the chain renderers' own waits.
#include <time.h>

#include <atomic>
#include <cstdint>

#include "engine/Graph.h"

namespace tb::engine {

// Monotonic nanoseconds, through the vDSO: no system call.
inline int64_t nanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Whether the slot's unit takes part in a block: there, not bypassed, not failed.
inline bool active(const SlotCell& cell) {
    return cell.unit && !cell.bypass.load() && cell.status.load() == 0;
}

// Rendering on another processor costs a block the wake-up of that processor and the
// wake-up of this thread after it: work elsewhere pays when it saves more than this.
constexpr float parallelGainNs = 100'000;

// Whether work that would take `costs` nanoseconds one after the other (the parts
// given by `mask`) is better done side by side, in `rounds` hand-overs to the other
// processors. It goes side by side once that saves clearly more than the hand-overs
// cost, and comes back once it saves less than they cost: `sideBySide` holds what the
// last block did, so that work near the line does not switch every few blocks.
bool parallelPays(const float* costs, uint32_t mask, uint32_t rounds, std::atomic<bool>& sideBySide);

// Renders the chains of the strips in the mask `strips` on this thread, in turn: each
// strip renders here up to its next run elsewhere, which is set going before the next
// strip's turn; once every strip has had its turn, the runs are collected, and so on
// until every chain is done. The runs render side by side where that pays; otherwise,
// and whenever this thread has nothing else to do meanwhile, on this processor while
// this thread waits.
void renderInTurn(Graph& g, uint32_t strips, const platform::TimeStamp& time, uint32_t frames);

// Whether the strip has an active unit that renders here, on the thread of its chain.
bool rendersHere(const Graph& g, int32_t strip);

}  // namespace tb::engine
