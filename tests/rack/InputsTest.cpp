// The rack's one input device and the four tracks' sources: the re-check before a
// source is installed, and the rules that drop sources when the device changes.
#include <gtest/gtest.h>

#include "platform/audio/scripted/ScriptedDeviceLayer.h"
#include "platform/units/Registry.h"
#include "rack/Rack.h"

namespace tb {
namespace {

Device inputDevice(std::string uid, int64_t inputs) {
    return {7, "Interface", 48000, 0, inputs, 256, std::move(uid)};
}

TEST(Sources, TitlesCountChannelsFromOne) {
    EXPECT_EQ(sourceTitle({0, 0}), "Input 1");
    EXPECT_EQ(sourceTitle({2, 3}), "Input 3/4");
}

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
    rack->useInput(inputDevice("usb", 2));
    EXPECT_EQ(rack->input->uid, "usb");
    for (const auto& source : rack->sources) EXPECT_FALSE(source);
}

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

}  // namespace
}  // namespace tb
