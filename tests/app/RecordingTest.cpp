// The Record control on a launched Mixer: the save panel, the start checks, a take
// started and stopped, and the take ended by the output vanishing.
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/AppFixture.h"
#include "devices/Enumeration.h"
#include "devices/Recorder.h"

namespace tb::test {
namespace {

// Replaces the save panel with a stub that records each request and returns a prepared answer, so
// the tests can count how often the user would have been asked.
class RecordControl : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        launch();
        // The stub reads `answer` at each call, so a test may change it after SetUp. An empty
        // optional stands for a cancelled panel.
        mixer->savePanel = [this](const SavePanel& panel) {
            panels.push_back(panel);
            return answer;
        };
    }
    void play(int blocks) {
        for (int b = 0; b < blocks; ++b) layer.render(256);
    }
    // Waits out both background phases: the output check before a take and the closing of the file
    // after it. Assert on the result of a start, or on the file's size, only after this.
    bool idle() {
        return runUntil([&] { return !mixer->checkingRecording && !rack().finishing; });
    }

    QTemporaryDir dir;
    // Must stay below `dir`: members are initialised in the order they are declared, and this path
    // is built from the folder.
    std::optional<QString> answer = dir.filePath("take.wav");
    std::vector<SavePanel> panels;
};

TEST_F(RecordControl, RecordsATakeAndStopsIt) {
    mixer->record->run();
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].defaultName, "Tonebench.wav");
    EXPECT_EQ(panels[0].nameFilter, "WAV audio (*.wav)");
    // While the output is checked the control waits.
    EXPECT_TRUE(mixer->checkingRecording);
    EXPECT_FALSE(mixer->record->isEnabled());
    // Calls run() although the control is disabled. The command itself has to refuse, or a second
    // panel would open during the check.
    mixer->record->run();
    EXPECT_EQ(panels.size(), 1u);

    ASSERT_TRUE(idle());
    ASSERT_TRUE(rack().recording);
    EXPECT_EQ(mixer->statusLine->text(), "Recording take.wav");
    EXPECT_EQ(mixer->record->title(), "Stop Recording");
    EXPECT_TRUE(mixer->record->isEnabled());
    play(100);

    // Stopping restarts the engine on a new stream, which shows as a larger number of outputs than
    // counted here.
    const size_t streams = layer.outputs().size();
    mixer->record->run();
    EXPECT_FALSE(rack().recording);
    EXPECT_TRUE(rack().finishing);
    // The engine was restarted, and the control waits for the file to be closed.
    EXPECT_GT(layer.outputs().size(), streams);
    EXPECT_TRUE(rack().running);
    EXPECT_FALSE(mixer->record->isEnabled());
    mixer->record->run();
    EXPECT_TRUE(rack().finishing);
    ASSERT_TRUE(idle());
    EXPECT_EQ(mixer->statusLine->text(), "Saved take.wav");
    EXPECT_EQ(mixer->record->title(), "Record WAV");
    EXPECT_TRUE(mixer->record->isEnabled());
    // 100 blocks of 256 frames at 8 bytes a frame make 204,800 bytes. This is a lower bound, as
    // the file also has a header.
    EXPECT_GE(QFileInfo(*answer).size(), 100 * 256 * 8);
}

TEST_F(RecordControl, ShowsNoPanelWithoutARunningOutput) {
    const uint64_t revision = rack().revision;
    // Tries the two missing conditions one at a time: an output that is not running, then no
    // output at all. Each refused attempt raises the revision by one, hence the + 2 below.
    rack().running = false;
    mixer->record->run();
    rack().running = true;
    rack().output.reset();
    mixer->record->run();
    EXPECT_TRUE(panels.empty());
    EXPECT_EQ(rack().revision, revision + 2);
    EXPECT_FALSE(mixer->checkingRecording);
}

TEST_F(RecordControl, ACancelledPanelChangesNothing) {
    answer.reset();
    const uint64_t revision = rack().revision;
    const QString status = mixer->statusLine->text();
    mixer->record->run();
    EXPECT_EQ(panels.size(), 1u);
    // Cancelling still raises the revision once, though no recording starts and the status text
    // stays the same.
    EXPECT_EQ(rack().revision, revision + 1);
    EXPECT_FALSE(mixer->checkingRecording);
    EXPECT_FALSE(rack().recording);
    EXPECT_EQ(mixer->statusLine->text(), status);
}

TEST_F(RecordControl, AnOutputChangedDuringTheCheckRefusesTheStart) {
    struct Case {
        const char* what;
        std::function<void()> change;
        QString message;
    };
    // The first three cases lose or alter the output and must say so. The last two must give up
    // silently, leaving the message at "Before".
    const Case cases[] = {
        {"the buffer size changed", [this] { layer.device(2).buffer = 512; },
         "Output changed · check routing before recording"},
        {"the rack's output went", [this] { rack().output.reset(); },
         "Output changed · check routing before recording"},
        {"the device vanished", [this] { layer.remove(2); },
         "Output changed · check routing before recording"},
        {"a change still being applied", [this] { rack().configuring = true; }, "Before"},
        {"quitting meanwhile", [this] { rack().terminating = true; }, "Before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rack().message = "Before";
        // Holding the layer stops the check halfway. Waiting until it is really blocked there
        // makes the change land during the check and not before it.
        layer.hold();
        mixer->record->run();
        ASSERT_TRUE(runUntil([&] { return layer.waiting(); }));
        c.change();
        layer.release();
        ASSERT_TRUE(idle());
        EXPECT_FALSE(rack().recording);
        EXPECT_FALSE(rack().engine->recording());
        EXPECT_EQ(rack().message, c.message);
        EXPECT_EQ(mixer->record->title(), "Record WAV");
        EXPECT_TRUE(mixer->record->isEnabled());
        // Back to the launched state for the next case.
        rack().configuring = rack().terminating = false;
        // The cases leave different damage: another buffer size, no selected output or no device.
        // Removing and adding device 2 and selecting it again undoes them all.
        layer.remove(2);
        layer.add(outputDevice(2, "speakers", "Speakers"));
        layer.setDefaultOutput(2);
        rack().selectOutput(*readDevice(layer, 2), 0);
        ASSERT_TRUE(rack().running);
    }
}

TEST_F(RecordControl, AFileThatCannotBeCreatedIsReported) {
    // The folder "missing" is not created, so the panel and the output check succeed and the
    // failure comes when the file is opened.
    answer = dir.filePath("missing/take.wav");
    mixer->record->run();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(rack().recording);
    EXPECT_EQ(mixer->statusLine->text(), "Cannot create “take.wav”: No such file or directory");
}

TEST_F(RecordControl, AVanishedOutputEndsTheTake) {
    mixer->record->run();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(rack().recording);
    play(20);
    layer.remove(2);
    // Polling is what makes the mixer notice the removed device. The take ends at once, but its
    // file is closed later, so idle() comes before the size check.
    runTask(mixer->pollDevices());
    EXPECT_FALSE(rack().recording);
    EXPECT_FALSE(rack().running);
    ASSERT_TRUE(idle());
    // The device's own message stays; the take was saved all the same.
    EXPECT_EQ(mixer->statusLine->text(), "Disconnected · select an output");
    EXPECT_GE(QFileInfo(*answer).size(), 20 * 256 * 8);
}

TEST_F(RecordControl, OpeningASessionEndsTheTake) {
    // Saving the session goes through the same panel stub, so `answer` is lent to the session file
    // and then set back to the take's path.
    const QString take = *answer;
    answer = dir.filePath("rack.json");
    mixer->saveSession();
    ASSERT_TRUE(runUntil([&] { return !mixer->sessionTask; }));
    answer = take;
    mixer->record->run();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(rack().recording);
    play(20);
    mixer->openSessionFile(dir.filePath("rack.json"));
    ASSERT_TRUE(runUntil([&] { return !mixer->sessionTask; }));
    EXPECT_FALSE(rack().recording);
    // The session task can end before the take's file is closed, so the size is read only after
    // this wait.
    ASSERT_TRUE(idle());
    EXPECT_GE(QFileInfo(take).size(), 20 * 256 * 8);
    EXPECT_EQ(mixer->record->title(), "Record WAV");
}

}  // namespace
}  // namespace tb::test
