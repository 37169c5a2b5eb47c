#pragma once
// Driving a unit the way the engine does: a fixed stereo input, blocks rendered into
// the unit's own buffers or into given ones, and no heap calls while it renders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/units/Unit.h"
#include "support/AllocationCounter.h"

namespace tb::test {

using namespace tb::platform;

// The effect input: a fixed stereo signal, indexed by sample time, handed over the
// way the engine does it (pointers when the unit brings none, copies otherwise).
struct Signal {
    std::vector<float> channel[2];

    static Status feed(void* context, RenderFlags*, const TimeStamp* time, uint32_t,
                       uint32_t frames, BufferList* list) {
        auto* self = static_cast<Signal*>(context);
        size_t at = size_t(time->sampleTime);
        if (list->count != 2 || at + frames > self->channel[0].size()) return status::paramError;
        for (uint32_t c = 0; c < 2; ++c) {
            float* source = self->channel[c].data() + at;
            AudioBuffer& b = list->buffers[c];
            if (!b.data) b.data = source;
            else std::copy(source, source + frames, static_cast<float*>(b.data));
            b.bytes = frames * 4;
        }
        return status::ok;
    }
};

struct Output {
    std::vector<float> left, right;
    float peak() const {
        float p = 0;
        for (float v : left) p = std::max(p, std::fabs(v));
        for (float v : right) p = std::max(p, std::fabs(v));
        return p;
    }
};

// Renders `frames` frames from sample time `start` in blocks of `block`, into the
// unit's own buffers (no data pointers) or into buffers given to it. The renders
// together make at most `allowedHeapCalls` heap calls.
inline Output render(Unit& unit, uint64_t start, size_t frames, uint32_t block, bool ownBuffers = true,
              uint64_t allowedHeapCalls = 0) {
    Output out;
    out.left.resize(frames);
    out.right.resize(frames);
    uint64_t heapCalls = 0;
    for (size_t done = 0; done < frames;) {
        uint32_t n = uint32_t(std::min<size_t>(block, frames - done));
        BufferListStorage<2> list;
        for (int c = 0; c < 2; ++c)
            list.buffers[c] = {1, n * 4, ownBuffers ? nullptr : (c ? out.right : out.left).data() + done};
        TimeStamp time{double(start + done), 0, 1};
        RenderFlags flags = 0;
        Status s;
        {
            test::AllocationCounter counter(test::AllocationCounter::thisThread());
            s = unit.render(&flags, time, 0, n, list.list);
            heapCalls += counter.count();
            EXPECT_LE(heapCalls, allowedHeapCalls) << "the render made heap calls:\n" << counter.report();
        }
        EXPECT_EQ(s, status::ok);
        if (s) return out;
        if (ownBuffers) {
            auto* l = static_cast<float*>(list.buffers[0].data);
            auto* r = static_cast<float*>(list.buffers[1].data);
            std::copy(l, l + n, out.left.begin() + done);
            std::copy(r, r + n, out.right.begin() + done);
        }
        done += n;
    }
    return out;
}

}  // namespace tb::test
