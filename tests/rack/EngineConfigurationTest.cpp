// Starting the engine for the rack's devices and the periodic check.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "rack/RackFixture.h"

namespace tb::test {
namespace {

using Configuration = RackTest;

// The set counts distinct pointers, so 19 also proves that no two places share a Slot.
TEST_F(Configuration, ANewRackIsEmptyAndAsksForAnInstrument) {
    for (const auto& slot : rack->slots) {
        ASSERT_TRUE(slot);
        EXPECT_FALSE(slot->plugin);
        EXPECT_FALSE(slot->instance);
    }
    EXPECT_EQ(std::set<std::shared_ptr<Slot>>(rack->slots.begin(), rack->slots.end()).size(), 19u);
    for (const auto& source : rack->sources) EXPECT_FALSE(source);
    EXPECT_EQ(rack->focus, 0);
    EXPECT_EQ(rack->revision, 0u);
    EXPECT_FALSE(rack->running);
    EXPECT_EQ(rack->message, "Select an instrument");
}

// need is the output buffer times the rate ratio, rounded up: 32 × 0.91875 = 29.4 gives 30. The
// unusable cases, an input buffer of 0 and one of 20000, still get a need and a target, so callers
// have to look at usable.
TEST(CaptureParameters, FollowTheDevicesRatesAndBuffers) {
    struct Case {
        double inRate, outRate;
        int64_t inBuffer, outBuffer;
        double ratio;
        uint32_t need, target;
        bool usable;
    };
    const Case cases[] = {
        {48000, 48000, 512, 512, 1.0, 512, 1536, true},
        {44100, 48000, 16, 32, 0.91875, 30, 192, true},
        {48000, 48000, 20000, 512, 1.0, 512, 49152, false},
        {48000, 48000, 0, 512, 1.0, 512, 1536, false},
        {192000, 48000, 4096, 4096, 4.0, 16384, 49152, true},
    };
    // Each track owns two entries of the map, left then right, and -1 marks a track without a
    // source. The third track's {4, 4} puts one input channel on both sides, at map[4] and map[5].
    std::array<std::optional<Source>, 4> sources{Source{0, 1}, std::nullopt, Source{4, 4}, std::nullopt};
    for (const auto& c : cases) {
        Device in{20, "In", c.inRate, 0, 8, c.inBuffer, "in"};
        Device out{10, "Out", c.outRate, 2, 0, c.outBuffer, "out"};
        auto p = captureParameters(in, out, sources);
        EXPECT_DOUBLE_EQ(p.ratio, c.ratio);
        EXPECT_EQ(p.need, c.need) << c.inRate << "/" << c.outRate;
        EXPECT_EQ(p.target, c.target) << c.inBuffer << " " << c.outBuffer;
        EXPECT_EQ(p.usable, c.usable) << c.inBuffer << " " << c.outBuffer;
        EXPECT_EQ(p.map, (std::array<int32_t, 8>{0, 1, -1, -1, 4, 4, -1, -1}));
    }
}

// Checks both sides of the limit: 4097 is refused, 4096 runs. The refusal still calls changed
// once, so that the message reaches the display.
TEST_F(Configuration, TheOutputBufferMustBeOneTo4096Frames) {
    rack->changed = [] {};
    int refreshed = 0;
    rack->changed = [&] { ++refreshed; };
    layer.device(10).buffer = 4097;
    auto big = device(10);
    rack->selectOutput(big, 0);
    EXPECT_EQ(rack->message, "Set the output buffer to 1–4096 frames in Audio Setup");
    EXPECT_FALSE(rack->running);
    EXPECT_EQ(refreshed, 1);

    layer.device(10).buffer = 4096;
    rack->output = device(10);
    rack->startEngine();
    EXPECT_TRUE(rack->running);
    // With no output chosen, startEngine() asks for one instead of failing. The engine is stopped
    // first so that this start begins from rest.
    rack->output.reset();
    rack->engine->stop();
    rack->startEngine();
    EXPECT_EQ(rack->message, "Select a stereo output");
}

// Choosing an input device isn't enough to open it: the first start has one but no source, and no
// IO proc appears. Giving a track a source then starts capture without a separate call to
// startEngine().
TEST_F(Configuration, CaptureStartsForMonitoredTracksOnly) {
    rack->selectOutput(device(10), 0);
    rack->input = device(20);
    rack->engine->stop();
    rack->startEngine();
    EXPECT_TRUE(layer.ioProcs().empty()) << "no track has a source";

    // Slot 8 belongs to the third track, so the source's channels 2 and 3 land in map[4] and
    // map[5]. The message counts channels from one, hence 3/4.
    assign(8, std::nullopt, Source{2, 3});
    ASSERT_EQ(layer.ioProcs().size(), 1u);
    EXPECT_TRUE(layer.ioProcs().begin()->second.started);
    EXPECT_EQ(rack->engine->graph().capture.target, 1536u);
    EXPECT_EQ(rack->engine->graph().capture.map[4], 2);
    EXPECT_EQ(rack->engine->graph().capture.map[5], 3);
    EXPECT_EQ(rack->message, "Input 3/4");
    EXPECT_TRUE(rack->running);
}

// Capture can fail in two ways, by parameters that are refused beforehand and by a device that
// won't start. Either way the rack reports the input's problem and keeps the output running. Input
// and source are set before selectOutput(), as that call starts the engine.
TEST_F(Configuration, UnusableCaptureStillStartsTheOutput) {
    layer.device(20).buffer = 20000;
    rack->input = device(20);
    rack->sources[0] = Source{0, 1};
    rack->selectOutput(device(10), 0);
    EXPECT_EQ(rack->message, "Input buffer or rate ratio unsupported · reduce buffer in Audio Setup");
    EXPECT_TRUE(rack->running);
    EXPECT_TRUE(layer.ioProcs().empty());

    layer.device(20).buffer = 512;
    // The device record holds the buffer size, so it is taken again after the layer's value
    // changes.
    rack->input = device(20);
    layer.failIO("start", -10851);
    rack->selectOutput(device(10), 0);
    EXPECT_EQ(rack->message, "Input unavailable (-10851)");
    EXPECT_TRUE(rack->running);
}

// The failed attempt still counts as a revision, so the number alone doesn't tell that the engine
// runs.
TEST_F(Configuration, AFailingOutputLeavesTheEngineStopped) {
    layer.setCreateStatus(-10874);
    rack->selectOutput(device(10), 0);
    EXPECT_EQ(rack->message, "Output error -10874");
    EXPECT_FALSE(rack->running);
    EXPECT_EQ(rack->revision, 1u);
}

// The message gives the total, 8, not the 3 dropouts since the last report. reportedDrops then
// catches up, so the second poll() finds no difference and leaves the newer message alone.
TEST_F(Configuration, PollReportsTheDropoutTotal) {
    rack->selectOutput(device(10), 0);
    int refreshed = 0;
    rack->changed = [&] { ++refreshed; };
    rack->reportedDrops = 5;
    rack->engine->graph().capture.dropouts.store(8);
    rack->poll();
    EXPECT_EQ(rack->message, "Input dropouts: 8");
    EXPECT_EQ(rack->reportedDrops, 8u);
    EXPECT_EQ(refreshed, 1);
    rack->message = "Speakers";
    rack->poll();
    EXPECT_EQ(rack->message, "Speakers") << "nothing new to report";
}

TEST_F(Configuration, PollTakesOutFailedAndInvalidatedPluginsAndTheRestPlays) {
    rack->selectOutput(device(10), 0);
    provider->script(tape).renderStatus = -10874;
    auto instrument = loadInto(4, synth);
    auto failing = loadInto(5, tape);
    auto invalidated = loadInto(6, echo);
    ASSERT_TRUE(instrument->instance && failing->instance && invalidated->instance);

    // Rendering once lets the tape's scripted status reach the engine as a failure. The
    // invalidation comes from another thread and only marks its slot once the main loop delivers
    // it, so the test waits for the mark. Both faults are then pending for a single poll().
    ASSERT_EQ(layer.render(256), platform::status::ok);
    std::thread([unit = invalidated->instance] { unit->postInvalidation(); }).join();
    ASSERT_TRUE(runUntil([&] { return invalidated->disconnected; }));

    const uint64_t revision = rack->revision;
    const size_t streams = layer.outputs().size();
    rack->poll();
    // The failures leave together, with one restart; the first one to blame is named.
    EXPECT_EQ(layer.outputs().size(), streams + 1);
    EXPECT_EQ(rack->message, "Tape disconnected (-10874) · Retry");
    EXPECT_EQ(rack->revision, revision + 1);
    // The plugin stays in the slot although its instance is gone, which leaves Retry something to
    // load. The disconnected mark is cleared with the instance, so the next poll() doesn't take
    // the slot out again.
    for (const auto& slot : {failing, invalidated}) {
        EXPECT_FALSE(slot->instance);
        EXPECT_TRUE(slot->plugin);
        EXPECT_FALSE(slot->disconnected);
    }
    EXPECT_EQ(rack->engine->graph().slots[5].unit, nullptr);
    EXPECT_EQ(rack->engine->failure(5), 0);

    auto synthUnit = unitOf(instrument);
    // Comparing render counts shows that the instrument is really called after the restart, which
    // the running flag alone wouldn't prove.
    const int before = synthUnit->renders.load();
    EXPECT_TRUE(rack->running);
    ASSERT_EQ(layer.render(256), platform::status::ok);
    EXPECT_GT(synthUnit->renders.load(), before);

    rack->poll();
    EXPECT_EQ(rack->message, "Tape disconnected (-10874) · Retry");
    EXPECT_EQ(layer.outputs().size(), streams + 1) << "nothing left to take out";
}

// old keeps the replaced instance alive so that it can still post. deliverPosted() has to return
// true, or the two checks after it would pass merely because no notice had arrived.
TEST_F(Configuration, AnInvalidationOfAReplacedInstanceIsIgnored) {
    rack->selectOutput(device(10), 0);
    auto first = loadInto(5, tape);
    auto old = first->instance;
    auto second = loadInto(5, echo);
    old->postInvalidation();
    ASSERT_TRUE(test::deliverPosted());
    EXPECT_FALSE(first->disconnected);
    EXPECT_FALSE(second->disconnected);
}

// A failed initialization leaves the instance in its slot at first; it is poll() that removes it
// and reports the status.
TEST_F(Configuration, AUnitThatFailsToInitializeIsTakenOut) {
    rack->selectOutput(device(10), 0);
    provider->script(synth).initStatus = -10875;
    auto slot = loadInto(0, synth);
    ASSERT_TRUE(slot->instance);
    rack->poll();
    EXPECT_EQ(rack->message, "Synth disconnected (-10875) · Retry");
    EXPECT_FALSE(slot->instance);
}

// The output is chosen before terminating is set, so there is a state to preserve. Afterwards a
// new output, an assignment and a poll must each leave device, slot and message as they were.
TEST_F(Configuration, NothingHappensOnceTheRackTerminates) {
    rack->selectOutput(device(10), 0);
    rack->terminating = true;
    rack->message = "Quitting";
    rack->selectOutput(device(11), 0);
    rack->assign(4, synth, std::nullopt);
    rack->poll();
    EXPECT_EQ(rack->message, "Quitting");
    EXPECT_EQ(rack->output->id, 10u);
    EXPECT_FALSE(rack->slots[4]->plugin);
}

}  // namespace
}  // namespace tb::test
