#include "engine/StripChains.h"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace tb::engine {
namespace {

using platform::ChainRenderer;
using platform::Status;
using platform::TimeStamp;

constexpr uint32_t longestRun = 4;  // a track's four slots
constexpr float costSmoothing = 0.1f;

// Units render into the strip's scratch pair, taken into the strip's signal at once;
// a failed render leaves the signal as it was for this block.
platform::BufferListStorage<2> scratchList(Graph& g, int32_t strip, uint32_t n) {
    platform::BufferListStorage<2> storage;
    for (int c = 0; c < 2; ++c) storage.buffers[c] = {1, uint32_t(n * sizeof(float)), g.scratch[strip][c]};
    return storage;
}

void takeOutput(Graph& g, int32_t strip, platform::RenderFlags flags, const platform::BufferListStorage<2>& storage,
                uint32_t n) {
    const uint32_t bytes = n * sizeof(float);
    for (int c = 0; c < 2; ++c) {
        const platform::AudioBuffer& b = storage.buffers[c];
        float* work = g.work[strip][c];
        if ((flags & platform::renderFlag::outputIsSilence) || !b.data || b.bytes < bytes)
            std::memset(work, 0, bytes);
        else if (b.data != work)
            std::memmove(work, b.data, bytes);  // the unit may hand back a part of work
    }
}

// One strip's way through its chain in a block.
struct Walk {
    int32_t strip = 0;
    int32_t next = 0, end = 0;  // slots still to render
    ChainRenderer* renderer = nullptr;  // of the run set going, until it is collected
    platform::Unit* run[longestRun] = {};
    int32_t slots[longestRun] = {};
    uint32_t length = 0;
    int64_t localCost = 0;   // of the units rendered here
    int64_t remoteCost = 0;  // of the runs, as their renderers took them
    uint32_t runs = 0;       // set going

    bool done() const { return next == end && !renderer; }
};

// Renders the units that render here up to the next run elsewhere, which it gathers:
// the active slots that follow of one chain renderer (inactive ones in between pass
// the signal on, as they would here). True when a run is ready to start.
bool advance(Graph& g, Walk& w, const TimeStamp& time, uint32_t n) {
    const int64_t began = nanoseconds();
    for (; w.next < w.end; ++w.next) {
        SlotCell& cell = g.slots[w.next];
        if (!active(cell)) continue;
        if (ChainRenderer* renderer = cell.unit->chainRenderer()) {
            const uint32_t most = std::min(longestRun, renderer->longestRun());
            w.renderer = renderer;
            w.length = 0;
            for (; w.next < w.end && w.length < most; ++w.next) {
                SlotCell& member = g.slots[w.next];
                if (!active(member)) continue;
                if (member.unit->chainRenderer() != renderer) break;
                w.run[w.length] = member.unit;
                w.slots[w.length++] = w.next;
            }
            break;
        }
        auto storage = scratchList(g, w.strip, n);
        platform::RenderFlags flags = 0;
        const Status result = cell.unit->render(&flags, time, 0, n, storage.list);
        if (result != platform::status::ok) cell.status.store(result);
        else takeOutput(g, w.strip, flags, storage, n);
    }
    w.localCost += nanoseconds() - began;
    return w.renderer != nullptr;
}

void collect(Graph& g, Walk& w, uint32_t n) {
    auto storage = scratchList(g, w.strip, n);
    platform::RenderFlags flags = 0;
    Status statuses[longestRun];
    const Status result = w.renderer->finish(&flags, n, storage.list, statuses);
    w.remoteCost += w.renderer->renderedNanoseconds();
    ++w.runs;
    w.renderer = nullptr;
    for (uint32_t i = 0; i < w.length; ++i) {
        const Status s = result != platform::status::ok ? result : statuses[i];
        if (s != platform::status::ok) g.slots[w.slots[i]].status.store(s);
    }
    if (result == platform::status::ok) takeOutput(g, w.strip, flags, storage, n);
}

// On this processor the runs of a round render one after the other, as they were set
// going. One that takes far longer than the whole round took last time (a plug-in
// that hangs, say) goes on elsewhere, so that the runs behind it are not held up.
void keepQueueMoving(Walk* walks, int32_t count, const float* remote) {
    Walk* queued[stripCount];
    int32_t length = 0;
    float expected = 0;
    for (int32_t i = 0; i < count; ++i)
        if (walks[i].renderer) {
            queued[length++] = &walks[i];
            expected += remote[walks[i].strip];
        }
    if (length < 2) return;
    const int64_t budget = int64_t(2 * expected + parallelGainNs);
    ChainRenderer& last = *queued[length - 1]->renderer;
    for (int32_t first = 0; first < length - 1 && !last.await(nanoseconds() + budget);) {
        while (first < length - 1 && queued[first]->renderer->await(0)) ++first;
        if (first < length - 1) queued[first++]->renderer->moveAway();
    }
}

int32_t firstSlot(int32_t strip) { return strip == masterStrip ? 16 : 4 * strip; }
int32_t endSlot(int32_t strip) { return strip == masterStrip ? slotCount : 4 * strip + 4; }

}  // namespace

bool parallelPays(const float* costs, uint32_t mask, uint32_t rounds, std::atomic<bool>& sideBySide) {
    float sum = 0, longest = 0;
    for (uint32_t part = 0; mask >> part; ++part) {
        if (!(mask & (1u << part))) continue;
        sum += costs[part];
        longest = std::max(longest, costs[part]);
    }
    const float margin = sideBySide.load() ? 1.0f : 1.5f;
    const bool pays = std::popcount(mask) > 1 && sum - longest > margin * parallelGainNs * float(rounds);
    sideBySide.store(pays);
    return pays;
}

void renderInTurn(Graph& g, uint32_t strips, const TimeStamp& time, uint32_t n) {
    Walk walks[stripCount];
    float remote[stripCount] = {};
    uint32_t rounds = 1;
    int32_t count = 0;
    for (int32_t strip = 0; strip < stripCount; ++strip) {
        if (!(strips & (1u << strip))) continue;
        walks[count++] = {strip, firstSlot(strip), endSlot(strip)};
        remote[strip] = g.strips[strip].remoteCost.load();
        rounds = std::max(rounds, g.strips[strip].remoteRuns.load());
    }
    // As the runs took last time: a strip of several runs hands over once per run.
    const bool sideBySide = parallelPays(remote, strips, rounds, g.runsSideBySide);
    const int32_t priority = g.priority.load();
    for (;;) {
        bool going = false;
        for (int32_t i = 0; i < count; ++i) {
            Walk& w = walks[i];
            if (w.done() || !advance(g, w, time, n)) continue;
            const bool alone = std::none_of(walks, walks + count, [&](const Walk& other) {
                return &other != &w && !other.done();
            });
            w.renderer->start(w.run, w.length, time, n,
                              {sideBySide && !alone ? -1 : sched_getcpu(), priority, g.cycleDeadline});
            going = true;
        }
        if (!going) break;
        if (!sideBySide) keepQueueMoving(walks, count, remote);
        // Side by side, in the order they were set going; on this processor the last
        // to render first: the runs before it are done by then, and only it wakes us.
        for (int32_t k = 0; k < count; ++k) {
            Walk& w = walks[sideBySide ? k : count - 1 - k];
            if (w.renderer) collect(g, w, n);
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        StripCell& strip = g.strips[walks[i].strip];
        strip.localCost.store(strip.localCost.load() + costSmoothing * (float(walks[i].localCost) - strip.localCost.load()));
        strip.remoteCost.store(strip.remoteCost.load() + costSmoothing * (float(walks[i].remoteCost) - strip.remoteCost.load()));
        strip.remoteRuns.store(walks[i].runs);
    }
}

bool rendersHere(const Graph& g, int32_t strip) {
    for (int32_t slot = firstSlot(strip); slot < endSlot(strip); ++slot) {
        const SlotCell& cell = g.slots[slot];
        if (active(cell) && !cell.unit->chainRenderer()) return true;
    }
    return false;
}


}  // namespace tb::engine
