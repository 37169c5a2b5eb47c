// Tracks rendered on track threads, offline and live: the same output and meters as on
// the render thread alone, sample for sample, and no heap use once the threads run.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "EngineFixture.h"
#include "TestUnits.h"
#include "support/AllocationCounter.h"

namespace tb::test {
namespace {

using engine::Render;

// A tone that takes a while to render, as a heavy instrument does, and notes whether it
// ever rendered on another thread than the one that made it, which renders the blocks.
class HeavyTone : public ToneUnit {
public:
    HeavyTone(float value, std::chrono::microseconds takes) : ToneUnit(value), takes_(takes) {}
    Status render(RenderFlags* flags, const TimeStamp& time, uint32_t bus, uint32_t frames, BufferList& list) override {
        const auto until = std::chrono::steady_clock::now() + takes_;
        while (std::chrono::steady_clock::now() < until) {
        }
        elsewhere = elsewhere || !pthread_equal(renderThread_, pthread_self());
        return ToneUnit::render(flags, time, bus, frames, list);
    }
    std::atomic<bool> elsewhere{false};

private:
    std::chrono::microseconds takes_;
    const pthread_t renderThread_ = pthread_self();
};

// Offline every track goes to the track threads; live only heavy ones, where that pays.
enum class Playing { offline, live };

// A rack whose tracks differ, so that a track rendered into another's buffers, read
// from the wrong strip or summed before it finished shows in the mix. Track C is
// empty; track D's last effect fails half-way and leaves the chain. The transport runs,
// and a track and the master each have an effect that adds the clock it reads.
struct Rack {
    // Heavy tones take long enough for live tracks to go to the threads, and for a
    // thread woken late on a busy machine still to find a track the render thread has
    // not taken back.
    explicit Rack(NoDevices& devices, Playing playing = Playing::offline, bool heavy = true)
        : engine(Render::create(devices)) {
        engine->graph().rate = 48000;
        engine->setOffline(playing == Playing::offline);
        const auto takes = std::chrono::microseconds(heavy ? 300 : 0);
        for (int32_t track = 0; track < 4; ++track) {
            if (track == 2) continue;
            tones.push_back(std::make_unique<HeavyTone>(0.1f * float(track + 1), takes));
            engine->install(tones.back().get(), 4 * track);
            for (int32_t k = 1; k < 4; ++k) {
                effects.push_back(std::make_unique<GainEffect>(1.0f - 0.1f * float(k + track), (k + track) % 2 == 0));
                engine->install(effects.back().get(), 4 * track + k);
            }
            engine->level(0.25f * float(track + 1), 0.3f * float(track - 1), track);
        }
        effects.push_back(std::make_unique<GainEffect>(0.7f));
        engine->install(effects.back().get(), 17);
        engine->install(&faulty, 15);
        for (int32_t slot : {3, 18}) {
            engine->bindClock(clocks[slot == 3 ? 0 : 1]);
            engine->install(&clocks[slot == 3 ? 0 : 1], slot);
        }
        engine->setRun(1);
    }
    static uint32_t blockSize(int b) { return b % 5 == 0 ? 4096 : 37 + 64 * uint32_t(b % 4); }
    // Renders blocks of varying sizes; returns both channels of the output, one after
    // the other. With `announce`, each block is said ahead; the engine stops and
    // starts again before block `stopAt`; `between` runs before each block.
    std::vector<float> play(int blocks, bool announce = false, int stopAt = -1,
                            const std::function<void(int)>& between = {}) {
        std::vector<float> all, device[2] = {std::vector<float>(engine::maxFrames), std::vector<float>(engine::maxFrames)};
        platform::BufferListStorage<2> list;
        for (int c = 0; c < 2; ++c) list.buffers[c] = {1, engine::maxFrames * 4, device[c].data()};
        double t = 0;
        for (int b = 0; b < blocks; ++b) {
            const uint32_t n = blockSize(b);
            if (b == blocks / 2) faulty.failWith = -10874;
            if (b == stopAt) engine->stop();
            if (between) between(b);
            if (announce) engine->announceNext(b + 1 < blocks ? blockSize(b + 1) : 0);
            platform::TimeStamp stamp{t, 0, 1};
            EXPECT_EQ(Render::renderOutput(&engine->graph(), nullptr, &stamp, 0, n, &list.list), 0);
            for (int c = 0; c < 2; ++c) all.insert(all.end(), device[c].begin(), device[c].begin() + n);
            for (int32_t strip = 0; strip < engine::stripCount; ++strip)
                for (int c = 0; c < 2; ++c) all.push_back(engine->peak(strip, c));
            t += n;
        }
        return all;
    }
    bool renderedElsewhere() const {
        return std::any_of(tones.begin(), tones.end(), [](auto& t) { return t->elsewhere.load(); });
    }
    std::unique_ptr<Render> engine;
    std::vector<std::unique_ptr<HeavyTone>> tones;
    std::vector<std::unique_ptr<GainEffect>> effects;
    FaultyUnit faulty{0.5f};
    ClockEffect clocks[2];
};

TEST(TrackThreads, TracksOnHelpersMixAsOnTheRenderThreadAlone) {
    for (Playing playing : {Playing::offline, Playing::live}) {
        SCOPED_TRACE(playing == Playing::live ? "live" : "offline");
        NoDevices devices;
        Rack alone(devices, playing);
        const std::vector<float> expected = alone.play(60);
        for (uint32_t threads : {2u, 3u, 4u, 6u}) {
            SCOPED_TRACE(threads);
            Rack shared(devices, playing);
            shared.engine->setTrackThreads(threads);
            EXPECT_EQ(shared.play(60), expected);
            EXPECT_EQ(shared.engine->failure(15), -10874);
            EXPECT_EQ(shared.faulty.renders, alone.faulty.renders);
            EXPECT_TRUE(shared.renderedElsewhere()) << "the tracks went to the threads";
        }
    }
}

// Live, tracks that take little render on the device's thread: waking a thread for
// them would cost more than it saves.
TEST(TrackThreads, LightTracksStayOnTheDevicesThreadLive) {
    NoDevices devices;
    Rack rack(devices, Playing::live, false);
    rack.engine->setTrackThreads(4);
    float left[64], right[64];
    platform::BufferListStorage<2> list;
    list.buffers[0] = {1, sizeof left, left};
    list.buffers[1] = {1, sizeof right, right};
    for (int b = 0; b < 100; ++b) {
        platform::TimeStamp stamp{64.0 * b, 0, 1};
        ASSERT_EQ(Render::renderOutput(&rack.engine->graph(), nullptr, &stamp, 0, 64, &list.list), 0);
    }
    EXPECT_FALSE(rack.renderedElsewhere());
}

// Said ahead, each block's tracks render while the block before it mixes its master,
// which still reads its own block's clock and input; a stop in between waits for them.
TEST(TrackThreads, TracksRenderedAheadMixAsOnTheRenderThreadAlone) {
    NoDevices devices;
    Rack alone(devices);
    const std::vector<float> expected = alone.play(60, false, 41);
    for (uint32_t threads : {1u, 2u, 5u}) {
        SCOPED_TRACE(threads);
        Rack shared(devices);
        shared.engine->setTrackThreads(threads);
        EXPECT_EQ(shared.play(60, true, 41), expected);
        EXPECT_EQ(shared.faulty.renders, alone.faulty.renders);
    }
}

// Changing the threads while the next block's tracks render ahead waits for them and
// keeps what they rendered: the mix goes on as on the render thread alone.
TEST(TrackThreads, ChangingTheThreadsWhileABlockRendersAheadKeepsTheMix) {
    NoDevices devices;
    Rack alone(devices);
    const std::vector<float> expected = alone.play(60);
    for (uint32_t to : {1u, 3u, 5u}) {
        SCOPED_TRACE(to);
        Rack shared(devices);
        shared.engine->setTrackThreads(4);
        auto change = [&](int b) {
            if (b == 20 || b == 21) shared.engine->setTrackThreads(b == 20 ? to : 4);
        };
        EXPECT_EQ(shared.play(60, true, -1, change), expected);
        EXPECT_EQ(shared.faulty.renders, alone.faulty.renders);
    }
}

TEST(TrackThreads, HelpersNeverTouchTheHeapWhileRendering) {
  for (Playing playing : {Playing::offline, Playing::live}) {
    SCOPED_TRACE(playing == Playing::live ? "live" : "offline");
    NoDevices devices;
    Rack rack(devices, playing);
    rack.engine->setTrackThreads(5);
    rack.play(30, true);  // every thread has run once
    float left[256], right[256];
    platform::BufferListStorage<2> list;
    list.buffers[0] = {1, sizeof left, left};
    list.buffers[1] = {1, sizeof right, right};
    uint64_t count;
    std::string report;
    {
        AllocationCounter counter;
        double t = 0;
        for (bool announce : {false, true}) {
            for (int b = 0; b < 500; ++b, t += 256) {
                if (announce) rack.engine->announceNext(b + 1 < 500 ? 256 : 0);
                platform::TimeStamp stamp{t, 0, 1};
                ASSERT_EQ(Render::renderOutput(&rack.engine->graph(), nullptr, &stamp, 0, 256, &list.list), 0);
            }
        }
        count = counter.count();
        if (count) report = counter.report();
    }
    EXPECT_EQ(count, 0u) << report;
    EXPECT_EQ(AllocationCounter::threadsNamed("tonebench-track"), 4);
    EXPECT_NE(left[255], 0.0f);
    EXPECT_TRUE(rack.renderedElsewhere());
  }
}

// The helpers a process lists once those that were joined have left its thread list,
// which the system may do a moment after the join.
int helpersSettlingAt(int expected) {
    int found = AllocationCounter::threadsNamed("tonebench-track");
    for (int tries = 0; found != expected && tries < 200; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        found = AllocationCounter::threadsNamed("tonebench-track");
    }
    return found;
}

TEST(TrackThreads, FewerThreadsOrNoneAgainStopTheHelpers) {
    NoDevices devices;
    Rack rack(devices);
    rack.engine->setTrackThreads(4);
    EXPECT_EQ(helpersSettlingAt(3), 3);
    rack.engine->setTrackThreads(2);
    EXPECT_EQ(helpersSettlingAt(1), 1);
    rack.engine->setTrackThreads(1);
    EXPECT_EQ(helpersSettlingAt(0), 0);
    rack.engine->setTrackThreads(3);
    rack.engine.reset();
    EXPECT_EQ(helpersSettlingAt(0), 0) << "the engine's end stops them";
}

}  // namespace
}  // namespace tb::test
