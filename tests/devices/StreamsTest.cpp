// The engine's device streams through scripted devices: the start and capture checks
// and what the capture callback writes into the rings.
#include <gtest/gtest.h>

#include <numeric>

#include "engine/Render.h"
#include "platform/audio/scripted/ScriptedDeviceLayer.h"
#include "engine/TestUnits.h"

namespace tb {
namespace {

using namespace platform::audio;
using platform::AudioBuffer;
using platform::BufferList;
using platform::Status;
namespace status = platform::status;
using engine::captureFrames;
using Map = std::array<int32_t, engine::captureChannels>;

// Entry r names the device channel that feeds ring r, and -1 leaves that ring unwritten. The tests
// using this map look only at whether the input opens, runs and ends.
constexpr Map noMap = {-1, -1, -1, -1, -1, -1, -1, -1};

// The buffer layout is derived from the streams, one buffer per stream with that stream's channel
// count, so the two descriptions cannot disagree. The loop has to run before the streams are moved
// out of the argument.
ScriptedDevice device(ObjectId id, std::vector<uint32_t> outputs, std::vector<StreamFormat> inputs = {}) {
    ScriptedDevice d;
    d.id = id;
    d.uid = "uid" + std::to_string(id);
    d.name = "Device";
    d.outputBuffers = std::move(outputs);
    for (const StreamFormat& f : inputs) d.inputBuffers.push_back(f.channelsPerFrame);
    d.inputStreams = std::move(inputs);
    return d;
}

// The layer is declared ahead of the engine because the engine is created on it: members are built
// in this order and destroyed in reverse, so the layer outlives the engine.
struct Rig {
    ScriptedDeviceLayer layer;
    std::unique_ptr<engine::Render> engine = engine::Render::create(layer);
    // Counted from the call log and not from what is live, so a stream that was created and then
    // torn down by a failed start still counts.
    size_t created() const {
        size_t n = 0;
        for (const auto& c : layer.calls()) n += c.op == "createOutput";
        return n;
    }
    bool anyLiveOutput() const { return layer.liveOutput() != nullptr; }
};

// Two checks fall on either side of the stream's creation. A device buffer above 4096 frames is
// refused before any output is created, while a pair that does not fit is found only afterwards,
// so that output has to be gone again when start returns.
TEST(Start, ChecksTheBufferAndThePairBeforeRunning) {
    struct Case {
        const char* what;
        std::vector<uint32_t> outputs;
        uint32_t buffer, pair;
        Status expected;
        bool unitCreated;
    };
    // The pair is the zero-based index of its first channel, and the channel after it must exist
    // too: of eight channels 6 is the last valid pair, since 7 would need channel 8. Channels are
    // counted across buffers, so four stereo buffers take pair 6 as one eight-channel buffer does.
    const Case cases[] = {
        {"one output channel", {1}, 256, 0, status::paramError, true},
        {"pair 6 of eight", {8}, 256, 6, status::ok, true},
        {"pair 7 of eight", {8}, 256, 7, status::paramError, true},
        {"pair 6 over four stereo buffers", {2, 2, 2, 2}, 256, 6, status::ok, true},
        {"buffer 8192", {2}, 8192, 0, status::tooManyFramesToProcess, false},
        {"buffer 4096", {2}, 4096, 0, status::ok, true},
    };
    for (const Case& c : cases) {
        Rig rig;
        ScriptedDevice d = device(5, c.outputs);
        d.buffer = c.buffer;
        rig.layer.add(d);
        EXPECT_EQ(rig.engine->start(5, c.pair, 48000), c.expected) << c.what;
        EXPECT_EQ(rig.created(), c.unitCreated ? 1u : 0u) << c.what;
        EXPECT_EQ(rig.anyLiveOutput(), c.expected == status::ok) << c.what;
        if (c.expected != status::ok) continue;
        auto out = rig.layer.liveOutput();
        const uint32_t channels = std::accumulate(c.outputs.begin(), c.outputs.end(), 0u);
        // One entry per device channel, holding the engine channel that feeds it or -1 for none.
        // Pair 6 of eight gives six entries of -1, then 0 and 1.
        std::vector<int32_t> map(channels, -1);
        map[c.pair] = 0;
        map[c.pair + 1] = 1;
        EXPECT_EQ(out->channelMap, map) << c.what;
        EXPECT_TRUE(out->started);
        // The limit is 4096 in every accepted case, including those whose device buffer is 256.
        EXPECT_EQ(out->maximumFrames, 4096u);
        ASSERT_TRUE(out->clientFormat);
        EXPECT_EQ(out->clientFormat->formatFlags, 0x29u);
        EXPECT_EQ(rig.layer.render(256), status::ok);
        EXPECT_EQ(rig.engine->rendered(), 256u);
        rig.engine->stop();
        EXPECT_FALSE(rig.anyLiveOutput());
    }
}

// Each step in turn is scripted to fail with -7, which start must hand back unchanged after taking
// down both the new stream and the capture.
TEST(Start, AFailingStepStopsEverythingOnceTheStreamExists) {
    for (const char* step : {"setDevice", "deviceFormat", "setClientFormat", "setChannelMap",
                             "setRenderCallback", "setMaximumFrames", "initialize", "start"}) {
        Rig rig;
        rig.layer.add(device(5, {2}, {floatStream(48000, 2, true)}));
        // The capture is opened first so that there is one to end; otherwise the check for no
        // remaining procs would hold trivially.
        ASSERT_EQ(rig.engine->input(5, 1.0, 768, noMap), status::ok);
        rig.layer.setOutputFailures({{step, -7}});
        EXPECT_EQ(rig.engine->start(5, 0, 48000), -7) << step;
        EXPECT_FALSE(rig.anyLiveOutput()) << step;
        EXPECT_TRUE(rig.layer.ioProcs().empty()) << step;  // the capture ended with it
    }
}

TEST(Start, FailuresBeforeTheStreamExistsLeaveTheCaptureRunning) {
    Rig rig;
    rig.layer.add(device(5, {2}, {floatStream(48000, 2, true)}));
    ASSERT_EQ(rig.engine->input(5, 1.0, 768, noMap), status::ok);
    rig.layer.setCreateStatus(-3);
    EXPECT_EQ(rig.engine->start(5, 0, 48000), -3);
    // Creation is made to succeed again so that the next failure can come only from the absent
    // component.
    rig.layer.setCreateStatus(status::ok);
    rig.layer.setOutputComponent(false);
    EXPECT_EQ(rig.engine->start(5, 0, 48000), status::paramError);
    // The component is still absent here, so a result of -9 instead of paramError shows that the
    // buffer size is read before the component is looked up.
    rig.layer.script(5, selector::bufferSize, scope::global, {.readStatus = -9});
    EXPECT_EQ(rig.engine->start(5, 0, 48000), -9);
    EXPECT_FALSE(rig.anyLiveOutput());
    EXPECT_EQ(rig.layer.ioProcs().size(), 1u);
    EXPECT_TRUE(rig.layer.ioProcs().begin()->second.started);
}

TEST(Input, AcceptsOnlyFloatStreams) {
    StreamFormat int16 = floatStream(48000, 2, true);
    int16.formatFlags = format::isSignedInteger | format::isPacked;
    int16.bitsPerChannel = 16;
    // Two channels of two bytes each make a four-byte frame, so this format is consistent in
    // itself and is refused for its sample type.
    int16.bytesPerFrame = int16.bytesPerPacket = 4;
    StreamFormat badFrame = floatStream(48000, 2, true);
    // Interleaved stereo float needs 2 * 4 = 8 bytes a frame; 4 would be right for a single
    // channel.
    badFrame.bytesPerFrame = 4;
    struct Case {
        const char* what;
        std::vector<StreamFormat> streams;
        Status expected;
    };
    // One unsuitable stream refuses the whole device, even after a good one, and a device with no
    // input streams gets the same status.
    const Case cases[] = {
        {"16-bit integer", {int16}, status::formatNotSupported},
        {"float then 16-bit", {floatStream(48000, 2, false), int16}, status::formatNotSupported},
        {"interleaved frame size wrong", {badFrame}, status::formatNotSupported},
        {"no input streams", {}, status::formatNotSupported},
        {"interleaved float", {floatStream(48000, 4, true)}, status::ok},
        {"two non-interleaved streams", {floatStream(48000, 1, false), floatStream(48000, 1, false)}, status::ok},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.layer.add(device(5, {}, c.streams));
        EXPECT_EQ(rig.engine->input(5, 1.0, 768, noMap), c.expected) << c.what;
        EXPECT_EQ(rig.layer.ioProcs().size(), c.expected == status::ok ? 1u : 0u) << c.what;
        rig.engine->stop();
        EXPECT_TRUE(rig.layer.ioProcs().empty()) << c.what;
    }
}

// Interleaved input: frame i of channel c holds 100 * c + i.
std::vector<float> interleaved(uint32_t channels, uint32_t frames) {
    std::vector<float> samples(size_t(channels) * frames);
    // With up to 100 frames no two samples share a value, so a wrong channel or frame shows up.
    // With four channels, frame 5 of channel 2 sits at index 5 * 4 + 2 = 22 and holds 205.
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) samples[size_t(i) * channels + c] = 100.f * c + i;
    return samples;
}

TEST(Capture, InterleavedChannelsLandInTheirMappedRings) {
    Rig rig;
    rig.layer.add(device(5, {}, {floatStream(48000, 4, true)}));
    ASSERT_EQ(rig.engine->input(5, 1.0, 768, {2, 3, -1, -1, -1, -1, -1, -1}), status::ok);
    auto& rings = rig.engine->graph().captureRings;
    rings[2][0] = 7.f;  // untouched rings keep what they hold
    std::vector<float> samples = interleaved(4, 64);
    AudioBuffer buffer{4, uint32_t(samples.size() * 4), samples.data()};
    BufferList list{1, &buffer};
    EXPECT_EQ(rig.layer.capture(5, &list), 1);
    EXPECT_EQ(rig.engine->inputFrames(), 64u);
    for (uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(rings[0][i], 200.f + i);
        EXPECT_EQ(rings[1][i], 300.f + i);
    }
    EXPECT_EQ(rings[2][0], 7.f);
    EXPECT_EQ(rig.engine->dropouts(), 0u);
}

TEST(Capture, NonInterleavedBuffersAndChannelsBeyondTheDevice) {
    Rig rig;
    rig.layer.add(device(5, {}, {floatStream(48000, 1, false), floatStream(48000, 1, false)}));
    // The map crosses the two channels, so copying buffers in plain order would fail. Its third
    // entry asks for a channel the two-channel device lacks.
    ASSERT_EQ(rig.engine->input(5, 1.0, 768, {1, 0, 9, -1, -1, -1, -1, -1}), status::ok);
    std::vector<float> left(32, 0.25f), right(32, 0.5f);
    AudioBuffer buffers[2] = {{1, 128, left.data()}, {1, 128, right.data()}};
    BufferList list{2, buffers};
    auto& rings = rig.engine->graph().captureRings;
    // A stale value is planted so that the zero found later must have been written by the capture.
    // This differs from an entry of -1, which leaves the ring alone.
    rings[2][5] = 9.f;
    rig.layer.capture(5, &list);
    EXPECT_EQ(rings[0][31], 0.5f);   // ring 0 takes the second buffer
    EXPECT_EQ(rings[1][31], 0.25f);
    EXPECT_EQ(rings[2][5], 0.f);     // channel 9 does not exist: zeros
    EXPECT_EQ(rig.engine->dropouts(), 0u);
    EXPECT_EQ(rig.engine->inputFrames(), 32u);
}

TEST(Capture, CyclesThatDoNotFitAreDroppedAndCounted) {
    Rig rig;
    rig.layer.add(device(5, {2}, {floatStream(48000, 1, false)}));
    ASSERT_EQ(rig.engine->input(5, 1.0, 49152, {0, -1, -1, -1, -1, -1, -1, -1}), status::ok);
    // The value marks which cycle a frame in the ring came from. The samples live only for the
    // duration of the call, so what the test later reads in the ring must be a copy.
    auto cycle = [&](uint32_t frames, float value) {
        std::vector<float> samples(frames, value);
        AudioBuffer buffer{1, frames * 4, samples.data()};
        BufferList list{1, &buffer};
        rig.layer.capture(5, &list);
    };
    cycle(16385, 1.f);  // more than 65536 - 49152 frames
    EXPECT_EQ(rig.engine->dropouts(), 1u);
    EXPECT_EQ(rig.engine->inputFrames(), 0u);
    // Exactly 65536 - 49152 frames still fit. The count then reads 16384, which shows that the
    // refused cycle before it did not advance the position.
    cycle(16384, 1.f);
    EXPECT_EQ(rig.engine->dropouts(), 1u);
    EXPECT_EQ(rig.engine->inputFrames(), 16384u);

    // No render cycle reads: the fourth full cycle would overwrite unread frames.
    cycle(16384, 2.f);
    cycle(16384, 3.f);
    cycle(16384, 4.f);
    // Four accepted cycles of 16384 frames fill the ring exactly.
    EXPECT_EQ(rig.engine->inputFrames(), 65536u);
    cycle(16384, 5.f);
    // With the ring full even a single frame is refused, and each refused cycle counts once
    // whatever its length: one earlier and two here make three.
    cycle(1, 6.f);
    EXPECT_EQ(rig.engine->dropouts(), 3u);
    EXPECT_EQ(rig.engine->inputFrames(), 65536u);
    const auto& ring = rig.engine->graph().captureRings[0];
    // Had the fifth cycle been written it would have wrapped round to index 0 and left 5 there.
    EXPECT_EQ(ring[0], 1.f);
    EXPECT_EQ(ring[65535], 4.f);

    rig.engine->stop();
    rig.engine->stop();
    // Stopping also clears the dropout count, and a second stop is harmless.
    EXPECT_EQ(rig.engine->dropouts(), 0u);
    EXPECT_TRUE(rig.layer.ioProcs().empty());
}

TEST(Fade, ASettingsChangeFallsToSilenceAndTheRestartRises) {
    Rig rig;
    rig.layer.add(device(2, {2}));
    test::ToneUnit tone(0.5f);
    rig.engine->install(&tone, 0);
    rig.engine->level(1, 0, 0);
    rig.engine->level(1, 0, engine::masterStrip);
    ASSERT_EQ(rig.engine->start(2, 0, 48000), 0);
    // The live output is looked up on each call because the stop and restart below replace it.
    auto played = [&] { return rig.layer.liveOutput()->left; };
    ASSERT_EQ(rig.layer.render(256), 0);
    EXPECT_EQ(played()[0], 0.5f);  // an ordinary start does not fade

    // Nobody renders here, so the wait ends after two blocks' time; the next block falls.
    rig.engine->fadeOut();
    ASSERT_EQ(rig.layer.render(256), 0);
    const auto fall = played();
    // The fall is linear over the 256-frame block: frame k is scaled by (255 - k) / 256, so it
    // begins just under full level and reaches exactly zero on its last frame.
    EXPECT_FLOAT_EQ(fall[0], 0.5f * 255 / 256);
    EXPECT_FLOAT_EQ(fall[128], 0.5f * 127 / 256);
    for (int k = 1; k < 256; ++k) ASSERT_LT(fall[k], fall[k - 1]);
    EXPECT_EQ(fall[255], 0.f);
    ASSERT_EQ(rig.layer.render(256), 0);
    const auto after = played();
    // Silence holds after the fall, with the engine still rendering, until it is restarted.
    for (int k = 0; k < 256; ++k) ASSERT_EQ(after[k], 0.f);

    rig.engine->stop();
    ASSERT_EQ(rig.engine->start(2, 0, 48000), 0);
    ASSERT_EQ(rig.layer.render(256), 0);
    const auto rise = played();
    // The rise mirrors the fall: frame k is scaled by (k + 1) / 256, from 1/256 up to full level
    // on frame 255, so the next block continues without a step.
    EXPECT_FLOAT_EQ(rise[0], 0.5f / 256);
    EXPECT_FLOAT_EQ(rise[255], 0.5f);
    for (int k = 1; k < 256; ++k) ASSERT_GT(rise[k], rise[k - 1]);
    ASSERT_EQ(rig.layer.render(256), 0);
    EXPECT_EQ(played()[0], 0.5f);
    rig.engine->stop();
    // The tone is declared after the rig and so is destroyed first; uninstalling it keeps the
    // engine from holding a pointer to a dead unit.
    rig.engine->install(nullptr, 0);
}

}  // namespace
}  // namespace tb
