// The system device layer with Null Output and without a JACK server: the device list,
// property answers, setting writes, the default output, and a clocked stream whose
// thread never allocates.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "BlockProbe.h"
#include "Waiting.h"
#include "devices/Enumeration.h"
#include "engine/Render.h"
#include "platform/audio/Formats.h"
#include "platform/audio/jack/JackBackend.h"
#include "platform/audio/null/NullBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"

namespace tb {
namespace {

using namespace platform::audio;
namespace status = platform::status;
using testing::renderedAtLeast;

// Null Output behind a JACK backend whose server does not exist.
std::unique_ptr<SystemDeviceLayer> withoutServer() {
    // The JACK backend stands first, so a test that finds Null Output in front of the list also
    // shows that a backend without a server adds no device and does not fail the scan.
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(std::make_unique<JackBackend>("tonebench-no-such-server"));
    backends.push_back(std::make_unique<NullBackend>());
    return std::make_unique<SystemDeviceLayer>(std::move(backends));
}

// The scan must succeed with one entry even though one of the two backends has nothing to offer.
// The default is then compared by id, so it has to be the scanned device itself.
TEST(SystemLayer, WithoutAJackServerNullOutputIsTheDefault) {
    auto layer = withoutServer();
    auto devices = scanDevices(*layer, {});
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    const Device& null = devices->front();
    // The id is copied from the scan because its value is not fixed. The other fields are compared
    // in full: 48000 Hz, two outputs, no inputs, 256 frames a buffer and the backend's uid.
    EXPECT_EQ(null, (Device{null.id, "Null Output", 48000, 2, 0, 256, NullBackend::uid}));
    auto chosen = chooseDefaultOutput(*layer, *devices);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->id, null.id);
    // Property calls take the system object and devices through the same id type, so a device with
    // this id could not be told from it.
    EXPECT_NE(null.id, systemObject);
}

TEST(SystemLayer, PropertiesAnswerInTheirLayouts) {
    auto layer = withoutServer();
    auto devices = scanDevices(*layer, {});
    ASSERT_TRUE(devices);
    const ObjectId id = devices->front().id;

    uint32_t size = 0;
    // Two output channels answer as two list entries, one buffer per channel. The missing input
    // side is an empty answer with status 0: a bare header for the configuration, zero bytes for
    // the streams.
    ASSERT_EQ(layer->propertySize(id, {selector::streamConfiguration, scope::output, 0}, size), 0);
    EXPECT_EQ(size, bufferListHeaderBytes + 2 * bufferListEntryBytes);
    EXPECT_EQ(layer->propertySize(id, {selector::streamConfiguration, scope::input, 0}, size), 0);
    EXPECT_EQ(size, bufferListHeaderBytes);
    EXPECT_EQ(layer->propertySize(id, {selector::streams, scope::input, 0}, size), 0);
    EXPECT_EQ(size, 0u);

    double rate = 0;
    // A rate is a double of 8 bytes, so a caller offering 4 must get an error instead of a value
    // written past its buffer.
    uint32_t small = 4;
    EXPECT_NE(layer->property(id, {selector::nominalRate, scope::global, 0}, small, &rate), 0);
    EXPECT_NE(layer->property(999, {selector::nominalRate, scope::global, 0}, small, &rate), 0);
    std::optional<std::string> text;
    EXPECT_EQ(layer->text(999, {selector::name, scope::global, 0}, text), status::badDevice);

    // A device without inputs refuses capture before anything is registered.
    auto engine = engine::Render::create(*layer);
    // The map asks for channels 0 and 1 of a device that has none, while -1 leaves an entry
    // without a channel.
    EXPECT_EQ(engine->input(id, 1.0, 768, {0, 1, -1, -1, -1, -1, -1, -1}),
              status::formatNotSupported);
}

TEST(SystemLayer, NullOutputTakesEveryAudioSetupValue) {
    auto layer = withoutServer();
    auto devices = scanDevices(*layer, {});
    const ObjectId id = devices->front().id;
    const PropertyAddress nominalRate{selector::nominalRate, scope::global, 0};
    const PropertyAddress bufferSize{selector::bufferSize, scope::global, 0};
    // Each write is read back with a new readDevice call, so a setter that returns 0 without
    // storing the value fails here. The sizes passed are those of the types: 8 bytes for a double,
    // 4 for a uint32_t.
    for (double rate : {44100.0, 48000.0, 88200.0, 96000.0, 192000.0}) {
        EXPECT_EQ(layer->setProperty(id, nominalRate, 8, &rate), 0) << rate;
        EXPECT_EQ(readDevice(*layer, id)->rate, rate);
    }
    for (uint32_t frames : {32u, 64u, 128u, 256u, 512u, 1024u, 2048u}) {
        EXPECT_EQ(layer->setProperty(id, bufferSize, 4, &frames), 0) << frames;
        EXPECT_EQ(readDevice(*layer, id)->buffer, frames);
    }
    // NaN compares false with both ends of a range, so a check that only looks for values too low
    // or too high would let it in.
    for (double rate : {0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), 1e9})
        EXPECT_NE(layer->setProperty(id, nominalRate, 8, &rate), 0) << rate;
    for (uint32_t frames : {0u, 100000u}) EXPECT_NE(layer->setProperty(id, bufferSize, 4, &frames), 0);
    // 512 frames was accepted above as a 4-byte value, so the width alone is the reason for this
    // refusal.
    const uint64_t wide = 512;
    EXPECT_NE(layer->setProperty(id, bufferSize, 8, &wide), 0);
    // 2048 is the last size the accepting loop wrote. Finding it here shows that the refused
    // writes left the setting alone.
    EXPECT_EQ(readDevice(*layer, id)->buffer, 2048);
}

// Null Output keeps time with its own clock; the rest of the life cycle is tested
// over every backend in StreamLifeCycleTest.cpp.
TEST(SystemLayer, NullOutputStampsItsBlocksABufferPeriodApart) {
    auto layer = withoutServer();
    auto devices = scanDevices(*layer, {});
    const Device null = devices->front();
    auto engine = engine::Render::create(*layer);
    testing::BlockProbe blocks;
    // The probe goes in before the start so that it sees the stream from its first block.
    engine->install(&blocks, 0);
    ASSERT_EQ(engine->start(null.id, 0, null.rate), 0);
    // At 48000 Hz this is half a second, 24000 / 256 = 93.75 buffers, which gives the probe many
    // steps to compare.
    ASSERT_TRUE(renderedAtLeast(*engine, 24000));
    engine->stop();
    // A stream that falls behind starts again from the present, never early.
    EXPECT_EQ(blocks.shortestStep.load(), uint64_t(std::llround(null.buffer * 1e9 / null.rate)));
    // The probe is declared after the engine and so destroyed before it. Taking it out first
    // leaves the engine no pointer to a dead object.
    engine->install(nullptr, 0);
}

TEST(SystemLayer, StreamsRefuseFormatsAndRoutesTheyCannotPlay) {
    auto layer = withoutServer();
    auto devices = scanDevices(*layer, {});
    const ObjectId id = devices->front().id;
    std::unique_ptr<OutputStream> stream;
    ASSERT_EQ(layer->createOutput(stream), 0);
    EXPECT_EQ(stream->setDevice(999), status::badDevice);
    ASSERT_EQ(stream->setDevice(id), 0);
    StreamFormat device;
    ASSERT_EQ(stream->deviceFormat(device), 0);
    EXPECT_EQ(device.channelsPerFrame, 2u);
    // Each refused format differs from the accepted one in a single property: the first is
    // interleaved, the second has one channel instead of the device's two.
    StreamFormat interleaved = floatStream(48000, 2, true);
    EXPECT_EQ(stream->setClientFormat(interleaved), status::formatNotSupported);
    EXPECT_EQ(stream->setClientFormat(floatStream(48000, 1, false)), status::formatNotSupported);
    EXPECT_EQ(stream->setClientFormat(floatStream(48000, 2, false)), 0);
    // The map has the right length for two channels, so it is refused for its content: the second
    // entry names no channel.
    const int32_t onlyLeft[2] = {0, -1};
    EXPECT_EQ(stream->setChannelMap(onlyLeft, 2), status::paramError);
    // Device and format are set by now, which leaves the callback as the missing piece. Start
    // fails in turn because initialize did not succeed, while stop on a stream that never ran
    // returns 0, so cleanup may call it in either state.
    EXPECT_NE(stream->initialize(), 0);  // no render callback yet
    EXPECT_NE(stream->start(), 0);
    EXPECT_EQ(stream->stop(), 0);
}

}  // namespace
}  // namespace tb
