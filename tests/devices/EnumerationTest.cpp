// The device scan against scripted devices: what is listed, skipped, or fails the scan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <limits>

#include "devices/Enumeration.h"
#include "platform/audio/scripted/ScriptedDeviceLayer.h"

namespace tb {
namespace {

using namespace platform::audio;
namespace status = platform::status;

// Gives two outputs as two one-channel buffers and two inputs as a single two-channel buffer, so
// that both layouts pass through the channel sum. Rate and buffer size stay at the scripted
// defaults, which the first scan test expects to be 48000 and 256.
ScriptedDevice stereo(ObjectId id, std::string uid) {
    ScriptedDevice d;
    d.id = id;
    d.uid = uid;
    d.name = "Device " + uid;
    d.outputBuffers = {1, 1};
    d.inputBuffers = {2};
    return d;
}

// Lays the values out in the host's byte order, four bytes each, as a scripted layer would return
// an array of 32-bit ids: {3, 4} becomes 8 bytes.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.begin(), bytes.size());
    return bytes;
}

std::vector<uint32_t> ids(const std::vector<Device>& devices) {
    std::vector<uint32_t> result;
    for (const Device& d : devices) result.push_back(d.id);
    return result;
}

TEST(Scan, ReadsEveryFieldInTheLayersOrder) {
    ScriptedDeviceLayer layer;
    // Id 9 is added before id 3, so a scan that sorted by id would fail the comparisons below.
    ScriptedDevice b = stereo(9, "b");
    b.rate = 44100;
    b.buffer = 512;
    // Buffers of 2 and 4 channels have to come out as 6 outputs, and the empty input list as 0
    // inputs rather than as a failure.
    b.outputBuffers = {2, 4};
    b.inputBuffers = {};
    layer.add(b);
    layer.add(stereo(3, "a"));
    auto devices = scanDevices(layer, {});
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0], (Device{9, "Device b", 44100, 6, 0, 512, "b"}));
    EXPECT_EQ((*devices)[1], (Device{3, "Device a", 48000, 2, 2, 256, "a"}));
}

TEST(Scan, NoDevicesIsAnEmptyListNotAFailure) {
    ScriptedDeviceLayer layer;
    auto devices = scanDevices(layer, {});
    ASSERT_TRUE(devices);
    EXPECT_TRUE(devices->empty());
}

// Without a readable list of ids there is nothing to skip, so the scan as a whole has to fail even
// though no device is required.
TEST(Scan, UnreadableDeviceListFailsTheScan) {
    struct Case {
        const char* what;
        ScriptedAnswer answer;
    };
    // Each answer breaks one rule. 1048580 is 1 MiB plus 4, still a multiple of 4, so only the
    // size limit can reject it. In the last case 8 bytes are offered but 12 are claimed as
    // written, and believing that would mean reading a third id past the end of the buffer.
    const Case cases[] = {
        {"size query fails", {.sizeStatus = status::badDevice}},
        {"read fails", {.readStatus = status::unknownProperty}},
        {"size not a multiple of 4", {.bytes = std::vector<uint8_t>(6)}},
        {"size above 1 MiB", {.reportedSize = 1048580}},
        {"returned count not a multiple of 4", {.writtenSize = 5}},
        {"returned count above the capacity", {.bytes = words({3, 4}), .writtenSize = 12}},
    };
    for (const Case& c : cases) {
        ScriptedDeviceLayer layer;
        layer.add(stereo(3, "a"));
        layer.add(stereo(4, "b"));
        layer.script(systemObject, selector::devices, scope::global, c.answer);
        EXPECT_FALSE(scanDevices(layer, {})) << c.what;
    }
}

TEST(Scan, ShortDeviceListUsesOnlyTheReturnedIds) {
    ScriptedDeviceLayer layer;
    layer.add(stereo(3, "a"));
    layer.add(stereo(4, "b"));
    // The list is 8 bytes long but only 4 are reported as written. Device 4 exists and could be
    // read, so its absence from the result shows that the returned size, not the queried one, sets
    // the number of ids.
    layer.script(systemObject, selector::devices, scope::global,
                 {.bytes = words({3, 4}), .writtenSize = 4});
    auto devices = scanDevices(layer, {});
    ASSERT_TRUE(devices);
    EXPECT_EQ(ids(*devices), std::vector<uint32_t>{3});
}

TEST(Scan, AnUnusableDeviceIsSkippedUnlessRequired) {
    struct Case {
        const char* what;
        // Edits the device, or scripts an answer under its id. It has to run before the device is
        // added, because the edits go to the test's own struct.
        void (*spoil)(ScriptedDeviceLayer&, ScriptedDevice&);
    };
    // The faults sit just outside the limits where there is one: 65535 + 2 channels is 65537, one
    // above 65536, and the rate 4294967296 is one above 2^32-1. The vanishAfter values depend on
    // the order of the scan's reads, with the rate first and the name after 7 calls, so a change
    // to that order means new numbers here.
    const Case cases[] = {
        {"rate read fails", [](ScriptedDeviceLayer& l, ScriptedDevice& d) {
             l.script(d.id, selector::nominalRate, scope::global, {.readStatus = status::badDevice});
         }},
        {"rate short", [](ScriptedDeviceLayer& l, ScriptedDevice& d) {
             // One 4-byte word where the rate is an 8-byte double: the read itself succeeds, so
             // the scan has to notice the short size.
             l.script(d.id, selector::nominalRate, scope::global, {.bytes = words({0x47000000})});
         }},
        {"rate NaN", [](ScriptedDeviceLayer&, ScriptedDevice& d) { d.rate = std::numeric_limits<double>::quiet_NaN(); }},
        {"rate infinite", [](ScriptedDeviceLayer&, ScriptedDevice& d) { d.rate = std::numeric_limits<double>::infinity(); }},
        {"rate below 1", [](ScriptedDeviceLayer&, ScriptedDevice& d) { d.rate = 0.5; }},
        {"rate above 2^32-1", [](ScriptedDeviceLayer&, ScriptedDevice& d) { d.rate = 4294967296.0; }},
        {"buffer read fails", [](ScriptedDeviceLayer& l, ScriptedDevice& d) {
             l.script(d.id, selector::bufferSize, scope::global, {.readStatus = status::badDevice});
         }},
        {"buffer 0", [](ScriptedDeviceLayer&, ScriptedDevice& d) { d.buffer = 0; }},
        {"output configuration fails", [](ScriptedDeviceLayer& l, ScriptedDevice& d) {
             // The output list fails at the size query and the input list below at the read, so
             // each of the two steps is seen to fail once.
             l.script(d.id, selector::streamConfiguration, scope::output, {.sizeStatus = status::badDevice});
         }},
        {"input configuration read fails", [](ScriptedDeviceLayer& l, ScriptedDevice& d) {
             l.script(d.id, selector::streamConfiguration, scope::input, {.readStatus = status::badDevice});
         }},
        {"channels above 65536", [](ScriptedDeviceLayer&, ScriptedDevice& d) { d.inputBuffers = {65535, 2}; }},
        {"no uid", [](ScriptedDeviceLayer&, ScriptedDevice& d) { d.uid.reset(); }},
        {"uid read fails", [](ScriptedDeviceLayer& l, ScriptedDevice& d) {
             l.script(d.id, selector::uid, scope::global, {.readStatus = status::badDevice});
         }},
        {"no name", [](ScriptedDeviceLayer&, ScriptedDevice& d) { d.name.reset(); }},
        {"vanishes after the rate read", [](ScriptedDeviceLayer&, ScriptedDevice& d) { d.vanishAfter = 1; }},
        {"vanishes before the name", [](ScriptedDeviceLayer&, ScriptedDevice& d) { d.vanishAfter = 7; }},
        {"vanishes before any read", [](ScriptedDeviceLayer&, ScriptedDevice& d) { d.vanishAfter = 0; }},
    };
    for (const Case& c : cases) {
        // Every fault is scanned twice. The bad device has id 5: with {7, 3} required it may be
        // dropped, with {7, 5} its loss has to fail the scan.
        for (bool required : {false, true}) {
            ScriptedDeviceLayer layer;
            ScriptedDevice bad = stereo(5, "bad");
            c.spoil(layer, bad);
            layer.add(stereo(3, "a"));
            layer.add(bad);
            layer.add(stereo(7, "c"));
            auto devices = scanDevices(layer, required ? std::vector<uint32_t>{7, 5}
                                                       : std::vector<uint32_t>{7, 3});
            if (required) {
                EXPECT_FALSE(devices) << c.what;
            } else {
                ASSERT_TRUE(devices) << c.what;
                // The good devices stand on both sides of the bad one, so this also shows that the
                // scan goes on after a skip and keeps the order.
                EXPECT_EQ(ids(*devices), (std::vector<uint32_t>{3, 7})) << c.what;
            }
        }
    }
}

TEST(Scan, ARequiredIdThatIsNotInTheListDoesNotFailTheScan) {
    ScriptedDeviceLayer layer;
    layer.add(stereo(3, "a"));
    // Being required only matters for an id that the layer lists. Id 42 is never met during the
    // scan, so it cannot fail it; a caller who needs the device has to look for it in the result.
    auto devices = scanDevices(layer, {42});
    ASSERT_TRUE(devices);
    EXPECT_EQ(ids(*devices), std::vector<uint32_t>{3});
}

// A device is usable with at least one input or at least two outputs, as long as a direction's
// buffers add up to no more than 65536 channels.
TEST(Scan, ChannelRulesDecideWhetherADeviceIsUsable) {
    struct Case {
        std::vector<uint32_t> outputs, inputs;
        bool listed;
    };
    const Case cases[] = {
        {{1}, {}, false},        // mono output only
        {{}, {}, false},         // no channels at all
        {{}, {1}, true},         // one input, no outputs
        {{1}, {1}, true},
        {{2}, {}, true},
        {{65536}, {}, true},     // exactly the limit
        {{32768, 32768}, {}, true},
    };
    for (const Case& c : cases) {
        ScriptedDeviceLayer layer;
        ScriptedDevice d = stereo(5, "x");
        d.outputBuffers = c.outputs;
        d.inputBuffers = c.inputs;
        layer.add(d);
        auto devices = scanDevices(layer, {});
        // Nothing is required here, so an unusable device leaves a successful scan with an empty
        // list.
        ASSERT_TRUE(devices);
        EXPECT_EQ(devices->size(), c.listed ? 1u : 0u)
            << c.outputs.size() << " output buffers, " << c.inputs.size() << " input buffers";
    }
}

TEST(CountChannels, HostileBufferListsYieldNothing) {
    // Builds a buffer list: a 4-byte count in an 8-byte header, then 16 bytes per entry that begin
    // with its channel count. The count is passed separately so that it can disagree with the
    // entries, and extra adds trailing bytes.
    auto entry = [](uint32_t count, std::initializer_list<uint32_t> channels, size_t extra = 0) {
        std::vector<uint8_t> bytes(8 + 16 * channels.size() + extra);
        std::memcpy(bytes.data(), &count, 4);
        size_t i = 0;
        for (uint32_t c : channels) std::memcpy(bytes.data() + 8 + 16 * i++, &c, 4);
        return bytes;
    };
    struct Case {
        const char* what;
        ScriptedAnswer answer;
        std::optional<int64_t> channels;
    };
    // A count is accepted only if that many whole entries fit in the returned bytes. With 15 extra
    // bytes the size is 8 + 32 + 15 = 55, which holds two entries, so 2 + 3 = 5 channels; with 39
    // bytes only one is whole and a count of 2 is refused. 0xffffffff + 2 would wrap to 1 in 32
    // bits and pass the limit. The 1 MiB case is 24 bytes of list plus 1048552 of padding.
    const Case cases[] = {
        {"size 0 counts as no channels", {.bytes = std::vector<uint8_t>{}}, 0},
        {"fewer than 8 bytes", {.bytes = std::vector<uint8_t>(7)}, std::nullopt},
        {"header only, no buffers", {.bytes = entry(0, {})}, 0},
        {"count beyond the entries", {.bytes = entry(3, {2, 2})}, std::nullopt},
        {"count uses the whole entries only", {.bytes = entry(2, {2, 3}, 15)}, 5},
        {"an entry cut short", {.bytes = entry(2, {2, 3}, 0), .writtenSize = 39}, std::nullopt},
        {"odd size, count fits", {.bytes = entry(1, {4}, 3)}, 4},
        {"running sum past 65536", {.bytes = entry(3, {65536, 1, 0})}, std::nullopt},
        {"large uint32 does not wrap", {.bytes = entry(2, {0xffffffffu, 2})}, std::nullopt},
        {"size above 1 MiB", {.reportedSize = 1048577}, std::nullopt},
        {"exactly 1 MiB is read", {.bytes = entry(1, {3}, 1048576 - 24)}, 3},
        {"returned more than allocated", {.bytes = entry(1, {2}), .writtenSize = 25}, std::nullopt},
        {"size query fails", {.sizeStatus = status::unknownProperty}, std::nullopt},
    };
    for (const Case& c : cases) {
        ScriptedDeviceLayer layer;
        layer.add(stereo(5, "x"));
        layer.script(5, selector::streamConfiguration, scope::output, c.answer);
        // The optionals are compared whole, so 0 channels and no answer stay distinct.
        EXPECT_EQ(countChannels(layer, 5, scope::output), c.channels) << c.what;
    }
}

TEST(CurrentDeviceIds, InputFirstThenOutput) {
    Device in{4, "In", 48000, 0, 2, 256, "in"};
    Device out{9, "Out", 48000, 2, 0, 256, "out"};
    EXPECT_EQ(currentDeviceIds(in, out), (std::vector<uint32_t>{4, 9}));
    // A missing device adds no entry, not even a placeholder id, so the position alone does not
    // tell an input from an output.
    EXPECT_EQ(currentDeviceIds(std::nullopt, out), (std::vector<uint32_t>{9}));
    EXPECT_EQ(currentDeviceIds(in, std::nullopt), (std::vector<uint32_t>{4}));
    EXPECT_TRUE(currentDeviceIds(std::nullopt, std::nullopt).empty());
}

TEST(DefaultOutput, PrefersTheLayersDefaultOnlyWithTwoOutputs) {
    // Only 4 and 5 have two outputs. The fallback takes the first of them, 4, so a result of 5 can
    // only come from the platform's default.
    const std::vector<Device> list = {
        {2, "Mic", 48000, 0, 1, 256, "mic"},
        {3, "Mono", 48000, 1, 2, 256, "mono"},
        {4, "Stereo", 48000, 2, 0, 256, "stereo"},
        {5, "Eight", 48000, 8, 8, 256, "eight"},
    };
    struct Case {
        std::optional<ObjectId> platformDefault;
        std::optional<uint32_t> chosen;
    };
    const Case cases[] = {
        {5, 5},             // the default qualifies
        {3, 4},             // one output: the first candidate instead
        {2, 4},             // input only
        {99, 4},            // not in the list
        {std::nullopt, 4},  // the read fails: taken as id 0
    };
    for (const Case& c : cases) {
        ScriptedDeviceLayer layer;
        layer.setDefaultOutput(c.platformDefault);
        auto chosen = chooseDefaultOutput(layer, list);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->id, c.chosen) << c.platformDefault.value_or(0);
    }
    ScriptedDeviceLayer layer;
    layer.setDefaultOutput(3);
    // The default has one output and the other device none, so there is no fallback either and the
    // choice is empty.
    EXPECT_FALSE(chooseDefaultOutput(layer, {list[0], list[1]}));
    EXPECT_FALSE(chooseDefaultOutput(layer, {}));
}

TEST(Scan, ConcurrentScansYieldIndependentLists) {
    ScriptedDeviceLayer layer;
    for (ObjectId id = 2; id < 40; ++id) layer.add(stereo(id, std::to_string(id)));
    // Both threads share the one layer by reference; it outlives them because both futures are
    // collected before the test ends.
    auto scan = [&] { return scanDevices(layer, {}); };
    auto a = std::async(std::launch::async, scan);
    auto b = std::async(std::launch::async, scan);
    auto first = a.get(), second = b.get();
    ASSERT_TRUE(first && second);
    // Ids 2 to 39 make 38 devices. Comparing the lists in full also catches an entry lost, mixed
    // up or out of order in one of them.
    EXPECT_EQ(first->size(), 38u);
    EXPECT_EQ(*first, *second);
}

}  // namespace
}  // namespace tb
