// The rack's one input device and the four tracks' sources: the re-check before a
// source is installed, and the rules that drop sources when the device changes.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "devices/Enumeration.h"
#include "devices/Signals.h"

#include "platform/audio/scripted/ScriptedDeviceLayer.h"
#include "platform/units/Registry.h"
#include "rack/Rack.h"

namespace tb {
namespace {

// The id is the same for every device made here, so only the uid can tell two of them apart.
Device inputDevice(std::string uid, int64_t inputs) {
    return {7, "Interface", 48000, 0, inputs, 256, std::move(uid)};
}

// Sources count channels from zero, and equal sides mean one mono channel, which gets a single
// number.
TEST(Sources, TitlesCountChannelsFromOne) {
    EXPECT_EQ(sourceTitle({0, 0}), "Input 1");
    EXPECT_EQ(sourceTitle({2, 3}), "Input 3/4");
}

// The device "mic" has two channels, so 0 and 1 are the valid indices and both sides have to be in
// range. The first entry, with eight channels, could hold {2, 3}; refusing it for "mic" shows that
// the limit comes from the device with the matching uid.
TEST(Sources, TheRecheckWantsTheSameDeviceWithBothChannels) {
    const std::vector<Device> list = {inputDevice("other", 8), inputDevice("mic", 2)};
    struct Case {
        std::string uid;
        Source source;
        bool accepted;
    } cases[] = {
        {"mic", {0, 1}, true},  {"mic", {1, 1}, true},   {"mic", {2, 3}, false},
        {"mic", {1, 2}, false}, {"mic", {-1, 0}, false}, {"gone", {0, 1}, false},
    };
    for (const Case& c : cases) {
        auto found = recheckInput(list, c.uid, c.source);
        EXPECT_EQ(bool(found), c.accepted) << c.uid << " " << c.source.left << "/" << c.source.right;
        if (found) {
            EXPECT_EQ(*found, list[1]);
        }
    }
    EXPECT_FALSE(recheckInput({}, "mic", {0, 0}));
}

// Members are built in this order and destroyed in reverse, so the layer and the registry exist
// before the rack that uses them and outlive the fixture's pointer to it.
class RackInputs : public ::testing::Test {
protected:
    platform::audio::ScriptedDeviceLayer layer;
    platform::Registry registry{{}};
    std::shared_ptr<Rack> rack = Rack::create(engine::Render::create(layer), registry);
};

TEST_F(RackInputs, AnotherInputDeviceDropsEveryTracksSource) {
    rack->useInput(inputDevice("mic", 4));
    rack->sources[0] = Source{0, 1};
    rack->sources[2] = Source{3, 3};
    // The same device, re-read: the sources stay.
    rack->useInput(inputDevice("mic", 4));
    EXPECT_TRUE(rack->sources[0] && rack->sources[2]);
    // Source {0, 1} would fit the new device's two channels, yet it goes too: a changed uid drops
    // sources whether they fit or not.
    rack->useInput(inputDevice("usb", 2));
    EXPECT_EQ(rack->input->uid, "usb");
    for (const auto& source : rack->sources) EXPECT_FALSE(source);
}

// The result tells whether the update changed anything: an identical record gives false, fewer
// channels or a missing device give true. Going from four channels to two drops {2, 3} and keeps
// {0, 1} and the mono {1, 1}.
TEST_F(RackInputs, AFreshRecordDropsTheSourcesItCannotHold) {
    EXPECT_FALSE(rack->updateInput(inputDevice("mic", 4)));  // no input device: nothing to do
    EXPECT_FALSE(rack->input);

    rack->useInput(inputDevice("mic", 4));
    rack->sources = {Source{0, 1}, Source{2, 3}, std::nullopt, Source{1, 1}};
    EXPECT_FALSE(rack->updateInput(inputDevice("mic", 4)));
    EXPECT_TRUE(rack->updateInput(inputDevice("mic", 2)));
    EXPECT_EQ(rack->input->inputs, 2);
    EXPECT_EQ(rack->sources[0], (Source{0, 1}));
    EXPECT_FALSE(rack->sources[1]);
    EXPECT_EQ(rack->sources[3], (Source{1, 1}));

    EXPECT_TRUE(rack->updateInput(std::nullopt));
    EXPECT_FALSE(rack->input);
    for (const auto& source : rack->sources) EXPECT_FALSE(source);
}

// A minute of a monitored input whose clock runs apart from the output's, in
// simulated time: device cycles come in the order their clocks give them.
TEST(SecondClockDrift, TheFillSettlesAtTheTargetWithoutDropouts) {
    // A positive ppm makes the input clock fast. At 1000 ppm it delivers 48 extra frames a second,
    // 2880 over the minute, which would pile up if the engine didn't adjust its reading rate.
    struct Case {
        double ppm;
        uint32_t inputBuffer;
    } cases[] = {{300, 128}, {-300, 128}, {1000, 1024}, {-1000, 512}};
    constexpr double rate = 48000, hz = 440, level = 0.5;
    constexpr uint32_t outputBuffer = 256;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ppm) + " ppm, input buffer " + std::to_string(c.inputBuffer));
        platform::audio::ScriptedDeviceLayer layer;
        layer.add({10, "spk", "Speakers", rate, outputBuffer, {2}, {}, {}, {}});
        layer.add({30, "line", "Line", rate, c.inputBuffer, {}, {2},
                   {platform::audio::floatStream(rate, 2, true)}, {}});
        platform::Registry registry{{}};
        auto rack = Rack::create(engine::Render::create(layer), registry);
        // Output, input and source all have to be in place before startEngine(), since capture
        // opens only for a track with a source.
        rack->output = readDevice(layer, 10);
        rack->useInput(*readDevice(layer, 30));
        rack->sources[0] = Source{0, 1};
        rack->engine->level(1, 0, 0);
        rack->engine->level(1, 0, engine::masterStrip);
        rack->startEngine();
        ASSERT_TRUE(rack->running);

        const double inputRate = rate * (1 + c.ppm * 1e-6);
        std::vector<float> in(2 * c.inputBuffer), out;
        uint64_t captured = 0, rendered = 0;
        while (rendered < uint64_t(60 * rate)) {
            // A block is due when its last frame has passed on its own device's clock. With
            // 128-frame input blocks at +300 ppm the second is ready at 5.3317 ms, just before the
            // render at 5.3333 ms; at -300 ppm it comes at 5.3349 ms, after it. Both orders are
            // thus tried.
            const double nextCapture = double(captured + c.inputBuffer) / inputRate;
            const double nextRender = double(rendered + outputBuffer) / rate;
            if (nextCapture <= nextRender) {
                // The phase follows the input's own clock, so the tone is 440 Hz in real time
                // whatever the drift. At +300 ppm a period takes 109.12 input frames instead of
                // 109.09, and the output has to undo that difference.
                for (uint32_t j = 0; j < c.inputBuffer; ++j)
                    in[2 * j] = in[2 * j + 1] =
                        float(level * std::sin(2 * std::numbers::pi * hz * double(captured + j) / inputRate));
                // Eight bytes per frame: two interleaved floats.
                platform::AudioBuffer buffer{2, c.inputBuffer * 8, in.data()};
                platform::BufferList list{1, &buffer};
                ASSERT_EQ(layer.capture(30, &list), 1);
                captured += c.inputBuffer;
            } else {
                ASSERT_EQ(layer.render(outputBuffer), platform::status::ok);
                const auto& left = layer.liveOutput()->left;
                out.insert(out.end(), left.begin(), left.begin() + outputBuffer);
                rendered += outputBuffer;
            }
        }
        EXPECT_EQ(rack->engine->dropouts(), 0u);
        // After ten seconds of settling the pitch is the input's, in real time.
        const std::vector<float> settled(out.begin() + size_t(10 * rate), out.end());
        // The first 480000 frames are left out, so the sine is checked over the remaining 50
        // seconds.
        const auto check = testing::checkSine(settled, rate, level, hz);
        EXPECT_TRUE(check.whole(level, hz)) << check.describe();
        const CaptureParameters p = captureParameters(*rack->input, *rack->output, rack->sources);
        // Frames written less frames consumed is what waits in the buffer. It moves in whole
        // blocks, so the end of the run may catch it up to one input and one output buffer away
        // from the target: 384 frames in the first case.
        const double fill = double(rack->engine->inputFrames() - rack->engine->consumed());
        EXPECT_NEAR(fill, p.target, c.inputBuffer + outputBuffer);
    }
}

}  // namespace
}  // namespace tb
