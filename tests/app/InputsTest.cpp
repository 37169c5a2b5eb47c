// Live inputs on scripted devices: the input menu, the permission and re-check of a
// request, the order of overlapping requests, and the one input device the four
// tracks' sources share.
#include <QMenu>

#include "app/AppFixture.h"
#include "devices/Enumeration.h"

namespace tb::test {
namespace {

class InputsTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        layer.add(device(3, "mic", "Interface", 0, 3));
        layer.add(device(4, "usb", "USB Mic", 0, 1));
        layer.add(device(5, "dac", "DAC", 2, 0));
        launch();
    }

    // The items of the input menu as "submenu/title" or "title".
    QStringList menuTitles(int32_t index) {
        QStringList list;
        auto menu = mixer->inputMenu(index);
        for (QAction* action : menu->actions()) {
            if (!action->menu()) list << action->text();
            else
                for (QAction* item : action->menu()->actions()) list << action->text() + "/" + item->text();
        }
        return list;
    }
    void choose(uint32_t id, Source source, int32_t index) {
        mixer->chooseInput(*readDevice(layer, id), source, index, rack().slots[size_t(index)]);
    }
    // Runs the loop until every answered request has come back to the main thread.
    void settled() {
        ASSERT_TRUE(runUntil([&] { return microphone.held() > 0 || !mixer->inputRequestsPending(); }));
    }
    const platform::audio::ScriptedIOProc* capture() const {
        for (const auto& [id, proc] : layer.ioProcs())
            if (proc.started) return &proc;
        return nullptr;
    }
};

TEST_F(InputsTest, TheMenuOffersStereoPairsThenMonoChannelsOfEachInputDevice) {
    EXPECT_EQ(menuTitles(4), QStringList({"Interface/Input 1/2", "Interface/Input 1", "Interface/Input 2",
                                          "Interface/Input 3", "USB Mic/Input 1"}));
    rack().sources[1] = Source{0, 1};
    EXPECT_EQ(menuTitles(4).front(), "Remove Input");
    mixer->availableDevices.clear();
    EXPECT_EQ(menuTitles(4), QStringList({"Remove Input"}));
    rack().sources[1].reset();
    EXPECT_TRUE(menuTitles(4).isEmpty());
}

TEST_F(InputsTest, AGrantedRequestInstallsTheSourceAndCapturesIt) {
    const auto before = rack().slots[4];
    choose(3, {1, 2}, 4);
    settled();
    EXPECT_EQ(microphone.requests(), 1);
    ASSERT_TRUE(rack().input);
    EXPECT_EQ(rack().input->uid, "mic");
    EXPECT_EQ(rack().sources[1], (Source{1, 2}));
    EXPECT_NE(rack().slots[4], before);
    EXPECT_EQ(mixer->statusLine->text(), "Input 2/3");
    const auto* proc = capture();
    ASSERT_TRUE(proc);
    EXPECT_EQ(proc->device, 3u);
    const auto& map = rack().engine->graph().capture.map;
    EXPECT_EQ(map[2], 1);
    EXPECT_EQ(map[3], 2);
    EXPECT_EQ(map[0], -1);

    // Removing the last source stops the capture.
    mixer->removeInput(4, rack().slots[4]);
    EXPECT_FALSE(rack().sources[1]);
    EXPECT_EQ(capture(), nullptr);
    EXPECT_EQ(mixer->statusLine->text(), "Removed");
}

TEST_F(InputsTest, ARefusalOrAVanishedChannelLeavesTheTrackAsItWas) {
    const auto before = rack().slots[0];
    microphone.script(false);
    choose(3, {0, 1}, 0);
    settled();
    EXPECT_EQ(mixer->statusLine->text(), "Allow microphone access in System Settings to monitor inputs");
    EXPECT_FALSE(rack().input);
    EXPECT_EQ(rack().slots[0], before);

    microphone.script(true);
    const Device old = *readDevice(layer, 3);
    layer.device(3).inputBuffers = {2};
    layer.device(3).inputStreams = {platform::audio::floatStream(48000, 2, false)};
    mixer->chooseInput(old, {2, 2}, 0, rack().slots[0]);
    settled();
    EXPECT_EQ(mixer->statusLine->text(), "Input device or channels no longer available");
    layer.remove(3);
    mixer->chooseInput(old, {0, 1}, 0, rack().slots[0]);
    settled();
    EXPECT_EQ(mixer->statusLine->text(), "Input device or channels no longer available");
    EXPECT_FALSE(rack().input);
    EXPECT_EQ(rack().slots[0], before);
}

TEST_F(InputsTest, OnlyTheLatestRequestApplies) {
    microphone.script(true, true);
    choose(3, {0, 1}, 0);
    choose(3, {2, 2}, 0);
    ASSERT_TRUE(runUntil([&] { return microphone.held() == 2; }));
    microphone.answerHeld(true);
    settled();
    EXPECT_EQ(rack().sources[0], (Source{2, 2}));

    // A request for another device overtakes one for the first device: answered
    // after the newer one, the older answer changes nothing.
    choose(4, {0, 0}, 4);
    choose(3, {0, 1}, 8);
    ASSERT_TRUE(runUntil([&] { return microphone.held() == 2; }));
    microphone.answerNewest(true);
    ASSERT_TRUE(runUntil([&] { return rack().sources[2] == Source{0, 1}; }));
    microphone.answerHeld(true);
    settled();
    EXPECT_FALSE(rack().sources[1]);
    EXPECT_EQ(rack().sources[2], (Source{0, 1}));
    EXPECT_EQ(rack().input->uid, "mic");

    // A slot replaced while the question is open drops the request.
    choose(3, {1, 1}, 12);
    ASSERT_TRUE(runUntil([&] { return microphone.held() == 1; }));
    rack().assign(12, std::nullopt, std::nullopt);
    microphone.answerHeld(true);
    settled();
    EXPECT_FALSE(rack().sources[3]);
}

TEST_F(InputsTest, TheRackHasOneInputDevice) {
    choose(3, {0, 1}, 0);
    choose(3, {2, 2}, 4);
    settled();
    EXPECT_TRUE(rack().sources[0] && rack().sources[1]);
    choose(4, {0, 0}, 8);
    settled();
    EXPECT_EQ(rack().input->uid, "usb");
    EXPECT_FALSE(rack().sources[0]);
    EXPECT_FALSE(rack().sources[1]);
    EXPECT_EQ(rack().sources[2], (Source{0, 0}));
    EXPECT_EQ(capture()->device, 4u);
}

TEST_F(InputsTest, DeviceChangesDropTheSourcesTheyCannotHold) {
    choose(3, {0, 1}, 0);
    choose(3, {2, 2}, 4);
    settled();
    // Down to two channels: the source on channel 3 goes, the pair stays.
    layer.device(3).inputBuffers = {2};
    layer.device(3).inputStreams = {platform::audio::floatStream(48000, 2, false)};
    runTask(mixer->pollDevices());
    EXPECT_EQ(rack().sources[0], (Source{0, 1}));
    EXPECT_FALSE(rack().sources[1]);
    EXPECT_EQ(rack().input->inputs, 2);
    ASSERT_TRUE(capture());

    // Unplugged: every source goes and the engine runs on without an input stream.
    layer.remove(3);
    runTask(mixer->pollDevices());
    EXPECT_FALSE(rack().input);
    EXPECT_FALSE(rack().sources[0]);
    EXPECT_EQ(capture(), nullptr);
    EXPECT_TRUE(layer.liveOutput() && layer.liveOutput()->started);
}

}  // namespace
}  // namespace tb::test
