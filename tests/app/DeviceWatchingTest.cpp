/*
 * Edits the scripted device list behind a running mixer and checks what the next poll makes of it.
 * A poll scans the devices, compares them with what the rack holds, and then leaves things alone,
 * restarts the stream, drops input sources or disconnects. Restarts are read from the number of
 * streams made, and disconnects from the rack's output, message and revision. Edits to the layer
 * have no effect on the rack until a poll runs.
 */
#include "app/AppFixture.h"
#include "devices/Enumeration.h"

namespace tb::test {
namespace {

class DeviceWatchingTest : public AppTest {
protected:
    void poll() { runTask(mixer->pollDevices()); }
    // Counts the streams ever made, not those alive, so a restart raises it by one.
    size_t streams() const { return layer.outputs().size(); }
    bool playing() const {
        auto live = layer.liveOutput();
        return live && live->started;
    }
};

TEST_F(DeviceWatchingTest, TheFirstListRoutesThePlatformDefault) {
    layer.add(outputDevice(5, "interface", "Interface", 4));
    layer.setDefaultOutput(5);
    launch();
    ASSERT_TRUE(rack().output);
    EXPECT_EQ(rack().output->uid, "interface");
    EXPECT_EQ(rack().pair, 0);
    EXPECT_TRUE(playing());
    EXPECT_EQ(layer.liveOutput()->device, 5u);
    EXPECT_EQ(mixer->availableDevices.size(), 2u);
    EXPECT_EQ(mixer->deviceScan, 1);
    EXPECT_EQ(mixer->statusLine->text(), "Interface · 48000 Hz");
}

TEST_F(DeviceWatchingTest, WithoutAStereoOutputNothingIsRoutedNowOrLater) {
    layer.remove(2);
    layer.add(outputDevice(6, "mono", "Mono", 1));
    layer.add(device(7, "mic", "Mic", 0, 2));
    layer.setDefaultOutput(6);
    launch();
    EXPECT_FALSE(rack().output);
    // A first list that can be read uses up the automatic route even if nothing in it fits, so the
    // speakers added next are listed but not chosen.
    EXPECT_FALSE(mixer->needsInitialRoute);
    layer.add(outputDevice(2, "speakers", "Speakers"));
    poll();
    EXPECT_FALSE(rack().output);
    EXPECT_EQ(mixer->availableDevices.size(), 2u);  // the mic and the speakers
}

TEST_F(DeviceWatchingTest, AFailedFirstScanIsFollowedByOrdinaryPolls) {
    namespace audio = platform::audio;
    const audio::PropertyAddress list{audio::selector::devices, audio::scope::global, 0};
    audio::ScriptedAnswer unreadable;
    // Failing the size query makes the list unreadable. Unlike a list without a usable output,
    // this keeps needsInitialRoute set, so a later poll can still make the route.
    unreadable.sizeStatus = platform::status::badDevice;
    layer.script(audio::systemObject, list.selector, list.scope, unreadable);
    launch();
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_FALSE(rack().output);
    EXPECT_TRUE(mixer->needsInitialRoute);
    EXPECT_TRUE(mixer->devicePolling);
    // Once the list can be read, a poll makes the first route.
    layer.script(audio::systemObject, list.selector, list.scope, {});
    poll();
    ASSERT_TRUE(rack().output);
    EXPECT_EQ(rack().output->uid, "speakers");
    EXPECT_FALSE(mixer->needsInitialRoute);
}

TEST_F(DeviceWatchingTest, AnIdenticalPollChangesNothing) {
    launch();
    poll();
    const uint64_t revision = rack().revision;
    const size_t made = streams();
    const int64_t scans = mixer->deviceScan;
    rack().message = "Untouched";
    poll();
    EXPECT_EQ(rack().revision, revision);
    EXPECT_EQ(streams(), made);
    EXPECT_EQ(rack().message, "Untouched");
    // The scan count shows that the poll did run and found nothing to do.
    EXPECT_EQ(mixer->deviceScan, scans + 1);
}

TEST_F(DeviceWatchingTest, AReconfiguredOutputIsSelectedAgain) {
    launch();
    const size_t made = streams();
    layer.device(2).buffer = 512;
    layer.device(2).name = "Speakers (USB)";
    poll();
    ASSERT_TRUE(rack().output);
    EXPECT_EQ(rack().output->buffer, 512);
    EXPECT_EQ(streams(), made + 1);
    EXPECT_TRUE(playing());
    EXPECT_EQ(mixer->statusLine->text(), "Speakers (USB) · 48000 Hz");

    // An Audio Setup change asks for a restart even when nothing differs.
    mixer->needsDeviceRestart = true;
    poll();
    EXPECT_EQ(streams(), made + 2);
    EXPECT_FALSE(mixer->needsDeviceRestart);
}

TEST_F(DeviceWatchingTest, AVanishedInputDropsItsSourcesAndRestarts) {
    layer.add(device(3, "mic", "Mic", 0, 4));
    launch();
    rack().input = readDevice(layer, 3);
    // Channels count from zero and both ends belong to the source: {0, 1} fits a device with two
    // inputs, while {2, 3} needs four.
    rack().sources[0] = Source{0, 1};
    rack().sources[2] = Source{2, 3};
    poll();  // all equal: nothing happens
    EXPECT_TRUE(rack().sources[2]);
    const size_t made = streams();

    layer.device(3).inputBuffers = {2};  // now only two channels
    poll();
    ASSERT_TRUE(rack().input);
    EXPECT_EQ(rack().input->inputs, 2);
    EXPECT_TRUE(rack().sources[0]);
    EXPECT_FALSE(rack().sources[2]);
    EXPECT_EQ(streams(), made + 1);

    layer.remove(3);
    poll();
    EXPECT_FALSE(rack().input);
    EXPECT_FALSE(rack().sources[0]);
    EXPECT_EQ(streams(), made + 2);
    EXPECT_TRUE(playing());
}

TEST_F(DeviceWatchingTest, AVanishedOutputDisconnects) {
    launch();
    layer.remove(2);
    const uint64_t revision = rack().revision;
    poll();
    EXPECT_FALSE(rack().output);
    EXPECT_FALSE(rack().running);
    EXPECT_FALSE(playing());
    EXPECT_EQ(rack().revision, revision + 1);
    EXPECT_EQ(mixer->statusLine->text(), "Disconnected · select an output");
    // A device that comes back is not chosen by itself.
    layer.add(outputDevice(2, "speakers", "Speakers"));
    poll();
    EXPECT_FALSE(rack().output);
}

TEST_F(DeviceWatchingTest, AnOutputPairThatNoLongerFitsDisconnects) {
    layer.add(outputDevice(5, "interface", "Interface", 4));
    launch();
    // Pair 2 uses channels 3 and 4. With two channels left the device still has a usable pair, yet
    // the rack disconnects and does not move to it.
    rack().selectOutput(*readDevice(layer, 5), 2);
    ASSERT_TRUE(playing());
    layer.device(5).outputBuffers = {2};
    poll();
    EXPECT_FALSE(rack().output);
    EXPECT_EQ(rack().message, "Disconnected · select an output");
}

TEST_F(DeviceWatchingTest, APollIsDroppedWhenTheRackChangesDuringItsScan) {
    launch();
    // The first pass changes the focus during the scan, and the second leaves the rack alone. A
    // focus change has nothing to do with devices but is enough to drop the poll, so the buffer
    // stays at 256; the second pass takes up 1024.
    for (bool focusChange : {true, false}) {
        layer.device(2).buffer = focusChange ? 128 : 1024;
        layer.hold();
        auto polling = platform::spawn(mixer->pollDevices());
        // Waits until the scan is held up inside the layer, so that the focus change falls between
        // its start and its result.
        ASSERT_TRUE(runUntil([&] { return layer.waiting(); }));
        if (focusChange) mixer->focusTrack(1);
        layer.release();
        ASSERT_TRUE(runUntil([&] { return polling.done(); }));
        // The changed buffer is only taken up by the poll that nothing overtook.
        EXPECT_EQ(rack().output->buffer, focusChange ? 256 : 1024) << focusChange;
    }
}

}  // namespace
}  // namespace tb::test
