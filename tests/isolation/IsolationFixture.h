#pragma once
// Loading LV2 plug-ins in process and isolated side by side, and driving them the
// way the engine does: stereo buses, a fixed effect input, notes at frame offsets and
// a moving host clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/units/isolated/IsolatedUnit.h"
#include "platform/units/lv2/Lv2Provider.h"

namespace tb::test {

using namespace tb::platform;

// The tests' pinned plug-ins and the test bundle, whatever else is installed.
inline lv2::Lv2Provider& isolationProvider() {
    static lv2::Lv2Provider provider([] {
        const char* pinned = std::getenv("LV2_PATH");
        if (!pinned) ADD_FAILURE() << "the tests' plug-ins are not pinned: LV2_PATH is unset";
        return std::string(pinned ? pinned : "") + ":" + TONEBENCH_TEST_LV2_PATH;
    }());
    return provider;
}

struct Loaded {
    std::shared_ptr<Unit> unit;
    std::optional<Error> error;
};

inline Loaded loadPlugin(const std::string& uri, bool isolated) {
    for (const Component& c : isolationProvider().components()) {
        if (c.identifier != uri) continue;
        std::promise<Loaded> done;
        isolationProvider().instantiate(c, Hosting{isolated, nullptr},
                                        [&](std::shared_ptr<Unit> unit, std::optional<Error> error) {
                                            done.set_value({std::move(unit), std::move(error)});
                                        });
        return done.get_future().get();
    }
    ADD_FAILURE() << uri << " is not installed";
    return {};
}

// A host clock that moves on by the frames rendered, at 120 beats per minute.
struct TestClock {
    double sample = 0;
    void bind(Unit& unit) {
        unit.setMusicalContextQuery([this](double* tempo, double* numerator, long* denominator,
                                           double* beat, long* offset, double* downbeat) {
            if (tempo) *tempo = 120;
            if (numerator) *numerator = 4;
            if (denominator) *denominator = 4;
            if (beat) *beat = sample / 24000;
            if (offset) *offset = 0;
            if (downbeat) *downbeat = 0;
            return true;
        });
        unit.setTransportStateQuery([this](uint32_t* flags, double* s, double*, double*) {
            if (flags) *flags = transport::moving;
            if (s) *s = sample;
            return true;
        });
    }
};

// The effect input: a function of the frame, handed over as the engine does.
struct TestSignal {
    std::vector<float> channel[2];
    explicit TestSignal(size_t frames) {
        for (size_t i = 0; i < frames; ++i) {
            channel[0].push_back(0.5f * std::sin(float(i) * 0.013f));
            channel[1].push_back(0.3f * std::sin(float(i) * 0.021f + 1));
        }
    }
    static Status feed(void* context, RenderFlags*, const TimeStamp* time, uint32_t, uint32_t frames,
                       BufferList* list) {
        auto* self = static_cast<TestSignal*>(context);
        size_t at = size_t(time->sampleTime);
        if (list->count != 2 || at + frames > self->channel[0].size()) return status::paramError;
        for (int c = 0; c < 2; ++c) list->buffers[c] = {1, frames * 4, self->channel[c].data() + at};
        return status::ok;
    }
};

inline void prepare(Unit& unit, TestSignal* input, double rate = 48000) {
    if (unit.inputBusCount()) {
        ASSERT_FALSE(unit.setInputFormat(0, rate, 2));
        ASSERT_EQ(unit.setInputCallback(&TestSignal::feed, input), status::ok);
    }
    ASSERT_FALSE(unit.setOutputFormat(0, rate, 2));
    unit.setMaximumFramesToRender(4096);
    ASSERT_EQ(unit.initialize(), status::ok);
}

// Renders one block into host buffers; the status of the render.
inline Status renderBlock(Unit& unit, TestClock& clock, uint32_t frames, std::vector<float>& left,
                          std::vector<float>& right) {
    const size_t at = left.size();
    left.resize(at + frames);
    right.resize(at + frames);
    BufferListStorage<2> list;
    list.buffers[0] = {1, frames * 4, left.data() + at};
    list.buffers[1] = {1, frames * 4, right.data() + at};
    RenderFlags flags = 0;
    TimeStamp time{clock.sample, 0, 1};
    Status s = unit.render(&flags, time, 0, frames, list.list);
    clock.sample += frames;
    return s;
}

}  // namespace tb::test
