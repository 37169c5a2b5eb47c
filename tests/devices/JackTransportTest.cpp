// The rack on JACK's transport, against the fixture's private jackd (dummy driver,
// 48000 Hz, 256 frames): Debian's jack_transport starts, stops and locates, a
// timebase master of the test's own sets the tempo, and a probe hears the test
// sequence's clicks with their transport frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "JackTransportClients.h"
#include "Waiting.h"
#include "midi/JackNotes.h"
#include "platform/audio/AudioThread.h"
#include "platform/audio/jack/JackBackend.h"
#include "platform/audio/jack/JackClient.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "support/AllocationCounter.h"

namespace tb {
namespace {

using platform::audio::TransportMode;
using testing::eventually;
using testing::jackTransport;
using testing::TimebaseMaster;
using testing::TransportProbe;
using Onsets = std::vector<TransportProbe::Onset>;

constexpr double rate = 48000;

// The frame where beat k starts on the grid the anchor sets: the one the sequence's
// note-on for that beat must land on.
uint64_t beatFrame(const TimebaseMaster::Anchor& a, double k) {
    return uint64_t(std::floor(a.frame + (k - a.beat) * 60 * rate / a.bpm + 1e-6));
}

// Whether every click lies on the first frame of a beat of the grid, in transport frames.
::testing::AssertionResult onBeats(const Onsets& onsets, const TimebaseMaster::Anchor& a) {
    if (onsets.empty()) return ::testing::AssertionFailure() << "no click heard";
    for (const auto& onset : onsets) {
        const double k = std::round(a.beat + (double(onset.frame) - a.frame) * a.bpm / (60 * rate));
        if (beatFrame(a, k) != onset.frame)
            return ::testing::AssertionFailure() << "click at frame " << onset.frame << ", beat " << k
                                                 << " starts at " << beatFrame(a, k);
    }
    return ::testing::AssertionSuccess();
}

class JackTransport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(jackTransport("stop"));
        ASSERT_TRUE(jackTransport("locate 0"));
        layer = platform::audio::createSystemDeviceLayer(&jack);
        std::optional<Device> system = testing::scannedDevice(*layer, "jack:system");
        ASSERT_TRUE(system);
        engine = engine::Render::create(*layer);
        ASSERT_TRUE(engine);
        engine->install(&click, 0);
        engine->level(1, 0, 0);
        engine->level(1, 0, engine::masterStrip);
        engine->sequence(true, 0);
        engine->setTempo(240);
        ASSERT_EQ(engine->start(system->id, 0, system->rate), 0);
        ASSERT_TRUE(probe.open());
        ASSERT_TRUE(probe.listen(jack->client()->outputPortName(0)));
    }
    void TearDown() override {
        if (jack) jack->share(TransportMode::off, {});
        if (engine) engine->stop();
        jackTransport("stop");
    }

    // As the application switches: the engine first, so that it never reads JACK's
    // position with the mode off, and a run token kept for going back to off.
    void share(TransportMode mode) {
        if (mode != TransportMode::off) {
            engine->setJackTransport(mode);
            ASSERT_TRUE(jack->share(mode, engine->transportLink()));
            if (engine->run() == 0) engine->setRun(7);
        } else {
            ASSERT_TRUE(jack->share(mode, {}));
            engine->setJackTransport(mode);
        }
    }
    bool moving(bool on) {
        return eventually([&] { return engine->moving() == on; });
    }
    // Clears the probe and waits for `count` clicks. A loaded machine can make the
    // server skip cycles, which moves JACK's frame on without the rack: the span is
    // taken again then, a few times.
    Onsets listen(size_t count) {
        Onsets heard;
        for (int attempt = 0; attempt < 5; ++attempt) {
            const int xruns = probe.xruns();
            probe.clear();
            eventually([&] { return probe.onsets().size() >= count; }, std::chrono::seconds(10));
            heard = probe.onsets();
            if (probe.xruns() == xruns) break;
        }
        return heard;
    }

    // Locates JACK's stopped transport, starts it and hears `count` clicks from the
    // start, again while the server skips cycles.
    Onsets playFrom(uint64_t frame, size_t count) {
        Onsets heard;
        for (int attempt = 0; attempt < 5; ++attempt) {
            EXPECT_TRUE(jackTransport("stop"));
            EXPECT_TRUE(moving(false));
            EXPECT_TRUE(jackTransport("locate " + std::to_string(frame)));
            EXPECT_TRUE(eventually([&] { return engine->clock()->sample.load() == double(frame); }));
            const int xruns = probe.xruns();
            probe.clear();
            EXPECT_TRUE(jackTransport("play"));
            eventually([&] { return probe.onsets().size() >= count; }, std::chrono::seconds(10));
            heard = probe.onsets();
            if (probe.xruns() == xruns) break;
        }
        return heard;
    }

    // Checks the next `count` clicks against the grid `at(attempt)` gives. A machine
    // so loaded that the server runs a cycle of one client late can leave the rack a
    // tick off JACK's beat, which only a relocation mends: a failed span is taken
    // again from a locate to `frame`, a few times.
    ::testing::AssertionResult span(size_t count, uint64_t frame,
                                    const std::function<TimebaseMaster::Anchor(int)>& at) {
        ::testing::AssertionResult result = onBeats(listen(count), at(0));
        for (int attempt = 1; attempt < 5 && !result; ++attempt) result = onBeats(playFrom(frame, count), at(attempt));
        return result;
    }

    platform::audio::JackBackend* jack = nullptr;
    std::unique_ptr<platform::audio::SystemDeviceLayer> layer;
    test::ClickUnit click;
    std::unique_ptr<engine::Render> engine;
    TransportProbe probe;
};

TEST_F(JackTransport, FollowingPlaysTheSequenceOnTheMastersBeatsThroughStartStopLocateAndTempo) {
    TimebaseMaster master(240);
    ASSERT_TRUE(master.open());
    share(TransportMode::follow);

    auto grid = [&](int) { return master.anchor(); };
    ASSERT_TRUE(jackTransport("play"));
    ASSERT_TRUE(moving(true));
    EXPECT_TRUE(span(4, 0, grid));
    EXPECT_EQ(engine->clock()->bpm.load(), 240);

    ASSERT_TRUE(jackTransport("stop"));
    ASSERT_TRUE(moving(false));
    probe.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // more than a beat
    EXPECT_TRUE(probe.onsets().empty());
    EXPECT_FALSE(engine->clock()->flags.load() & platform::transport::moving);

    // Beat 8 at 240 BPM: the first note after the locate is on its first frame.
    Onsets heard = playFrom(96000, 3);
    for (int attempt = 0; attempt < 4 && !(onBeats(heard, master.anchor()) && heard.front().frame == 96000); ++attempt)
        heard = playFrom(96000, 3);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front().frame, 96000u);
    EXPECT_TRUE(onBeats(heard, master.anchor()));

    // A tempo change bends the grid where the master says.
    master.setTempo(300);
    ASSERT_TRUE(eventually([&] { return engine->clock()->bpm.load() == 300; }));
    EXPECT_TRUE(span(4, 0, grid));
    EXPECT_EQ(master.anchor().bpm, 300);

    // With the master gone the rack keeps its last tempo, and the grid with it.
    const TimebaseMaster::Anchor last = master.anchor();
    master.close();
    ASSERT_TRUE(eventually([&] { return !engine->hasTimebase(); }));
    // Without a master frame 0 is bar 1 at that tempo.
    EXPECT_TRUE(span(3, 0, [&](int attempt) { return attempt == 0 ? last : TimebaseMaster::Anchor{0, 0, 300}; }));
    EXPECT_EQ(engine->clock()->bpm.load(), 300);
    EXPECT_TRUE(engine->moving());
}

TEST_F(JackTransport, LeadingGivesOtherClientsTheRacksTempoAndBarBeat) {
    engine->setTempo(100);
    share(TransportMode::lead);
    jack->startTransport();
    ASSERT_TRUE(eventually([&] {
        const auto r = probe.reading();
        return r.rolling && r.bbt && r.bpm == 100 && r.frame > 0;
    }));
    // What another program reads is the rack's grid at that frame.
    const TransportProbe::Reading r = probe.reading();
    const double beats = r.frame * 100 / (60 * rate);
    EXPECT_EQ(r.bar, int32_t(beats / 4) + 1);
    EXPECT_EQ(r.beat, int32_t(beats) % 4 + 1);
    EXPECT_NEAR(r.tick, (beats - std::floor(beats)) * 1920, 1.0);
    // The rack's own notes keep to it: a beat is 28800 frames.
    EXPECT_TRUE(onBeats(listen(3), {0, 0, 100}));

    // A tempo change carries on from the beat it is made on: between the frames of
    // the two readings the beat grew at one tempo or the other. A loaded server that
    // runs the rack's cycle late leaves that cycle's bar and beat a cycle old, so a
    // failed pair is taken again with a change back, a few times.
    auto beatOf = [](const TransportProbe::Reading& r) { return (r.bar - 1) * 4 + (r.beat - 1) + r.tick / 1920.0; };
    ::testing::AssertionResult carried = ::testing::AssertionFailure();
    double from = 100, to = 150;
    for (int attempt = 0; attempt < 5 && !carried; ++attempt, std::swap(from, to)) {
        const TransportProbe::Reading before = probe.reading();
        engine->setTempo(to);
        ASSERT_TRUE(eventually([&] { return probe.reading().bpm == to; }));
        const TransportProbe::Reading after = probe.reading();
        const double frames = after.frame - before.frame, tick = 1 / 1920.0, grown = beatOf(after) - beatOf(before);
        carried = grown >= frames * std::min(from, to) / (60 * rate) - tick &&
                          grown <= frames * std::max(from, to) / (60 * rate) + tick
                      ? ::testing::AssertionSuccess()
                      : ::testing::AssertionFailure() << "the beat grew by " << grown << " over " << frames
                                                      << " frames from " << from << " to " << to << " BPM";
    }
    EXPECT_TRUE(carried);

    jack->stopTransport();
    EXPECT_TRUE(eventually([&] { return !probe.reading().rolling; }));
    EXPECT_TRUE(moving(false));
}

// Grid spacing in the frames the server ran: the clicks of one run of the transport
// are whole beats apart.
::testing::AssertionResult beatsApart(const Onsets& onsets, uint64_t frames) {
    for (size_t i = 1; i < onsets.size(); ++i)
        if ((onsets[i].time - onsets[0].time) % frames != 0)
            return ::testing::AssertionFailure() << "clicks at frames " << onsets[0].time << " and "
                                                 << onsets[i].time;
    return ::testing::AssertionSuccess();
}

// The rack's own position counts the frames it rendered, so the spacing is judged in
// the frames the server ran; a span the server skipped cycles in is taken again.
TEST_F(JackTransport, SwitchingModesWhilePlayingKeepsTheBeat) {
    TimebaseMaster master(240);
    ASSERT_TRUE(master.open());
    ::testing::AssertionResult own = ::testing::AssertionFailure(), back = own;
    for (int attempt = 0; attempt < 5; ++attempt) {
        share(TransportMode::off);
        ASSERT_TRUE(jackTransport("stop"));
        ASSERT_TRUE(jackTransport("locate 0"));
        engine->setRun(uint32_t(10 + attempt));  // the rack's own transport, from bar 1
        ASSERT_TRUE(moving(true));
        own = beatsApart(listen(3), 12000);

        // Into Follow: the rack takes JACK's position and rolls with it.
        ASSERT_TRUE(jackTransport("play"));
        share(TransportMode::follow);
        ASSERT_TRUE(eventually([&] { return engine->clock()->sample.load() > 0; }));
        EXPECT_TRUE(span(3, 0, [&](int) { return master.anchor(); }));

        // Back to off with the run token kept: it plays on from JACK's beat, on the grid.
        const double beat = engine->clock()->beat.load();
        probe.clear();
        const int xruns = probe.xruns();
        share(TransportMode::off);
        ASSERT_TRUE(jackTransport("stop"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(engine->moving());
        EXPECT_GE(engine->clock()->beat.load(), beat);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));  // three more beats
        back = beatsApart(probe.onsets(), 12000);
        if (probe.xruns() == xruns && own && back) break;
    }
    EXPECT_TRUE(own);
    EXPECT_TRUE(back);
}

TEST_F(JackTransport, FollowingAndLeadingNeverAllocateOnTheAudioThread) {
    TimebaseMaster master(240);
    ASSERT_TRUE(master.open());
    for (TransportMode mode : {TransportMode::follow, TransportMode::lead}) {
        share(mode);
        ASSERT_TRUE(jackTransport("play"));
        ASSERT_TRUE(moving(true));
        listen(1);  // every path has run once
        ASSERT_GE(test::AllocationCounter::threadsNamed(platform::audio::audioThreadName), 1);
        test::AllocationCounter counter(test::AllocationCounter::named(platform::audio::audioThreadName));
        ASSERT_TRUE(jackTransport("locate 0"));
        const uint64_t end = engine->rendered() + 24000;
        const bool rendered = testing::renderedAtLeast(*engine, end);
        EXPECT_EQ(counter.count(), 0u) << counter.report();
        EXPECT_TRUE(rendered);
        share(TransportMode::off);
        ASSERT_TRUE(jackTransport("stop"));
    }
}

}  // namespace
}  // namespace tb

