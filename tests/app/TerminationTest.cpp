// Quitting a launched Mixer: the audio stops at once, loads and an opening are given
// up, and the program ends only after a session task and a take's finishing task;
// every way of quitting runs the sequence once; deactivation lets go of held keys.
#include <QFileInfo>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QTemporaryDir>
#include <future>

#include "app/AppFixture.h"
#include "midi/ProbeUnit.h"
#include "devices/Recorder.h"
#include "session/Session.h"
#include "platform/tasks/Sleep.h"
#include "views/ActionItem.h"

namespace tb::test {
namespace {

class Quitting : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        launch();
        // Stands in for ending the real event loop, so that the test goes on and can count the
        // calls. The rack's state is noted inside the call, because it must hold at that moment
        // and not just some time later.
        mixer->endEventLoop = [this] {
            ++ended;
            endedWithTerminating = rack().terminating && !rack().running;
        };
    }
    // Asks the device layer and not the rack's `running` flag, so a stop counts only once it has
    // reached the output.
    bool playing() const {
        auto live = layer.liveOutput();
        return live && live->started;
    }
    void startTake() {
        mixer->startRecording(dir.filePath("take.wav"), *rack().output);
        ASSERT_TRUE(rack().recording);
        // 50 blocks of 256 frames make 12800 frames. At 8 bytes a frame that is 102400 bytes, the
        // least size the tests accept for the file.
        for (int b = 0; b < 50; ++b) layer.render(256);
    }
    // Holds the take's worker up until the returned promise is kept, as a slow disk would.
    std::promise<void> holdTheWorker() {
        // The job blocks the worker, so the work that closes the file has to wait behind it.
        // Callers must keep the returned promise in a variable: destroying it unkept also makes
        // the future ready, and the worker would go on at once.
        std::promise<void> release;
        std::shared_future<void> held = release.get_future().share();
        rack().recording->worker().async([held] { held.wait(); });
        return release;
    }
    // A session task that runs until `done` is kept, or until it is cancelled.
    platform::AnyTaskHandle sessionUntil(std::shared_future<void> done) {
        // The lambda captures nothing and takes what it needs as parameters. Parameters are copied
        // or bound in the coroutine's frame, while captures would be gone with the local `task` as
        // soon as this function returns.
        auto task = [](std::shared_future<void> done, platform::Clock& clock) -> platform::Task<void> {
            while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                co_await platform::sleepUntil(clock, clock.now() + std::chrono::milliseconds(1));
        };
        return platform::spawn(task(std::move(done), platform::systemClock()));
    }

    QTemporaryDir dir;
    int ended = 0;
    bool endedWithTerminating = false;
};

TEST_F(Quitting, WithNothingRunningItEndsAtOnce) {
    ASSERT_TRUE(playing());
    ASSERT_TRUE(mixer->devicePolling);
    // The reply `now` says that there is nothing to wait for. Ending the program is then up to the
    // caller, which is why endEventLoop has not been called below.
    EXPECT_EQ(mixer->applicationShouldTerminate(), Mixer::TerminateReply::now);
    EXPECT_FALSE(playing());
    EXPECT_TRUE(rack().terminating);
    EXPECT_FALSE(rack().running);
    EXPECT_TRUE(mixer->devicePolling->isCancelled());
    EXPECT_EQ(ended, 0) << "the reply alone ends nothing";

    // A rack marked terminating takes no new work.
    rack().startEngine();
    EXPECT_FALSE(playing());
}

TEST_F(Quitting, WhileRecordingItStopsTheAudioAndEndsOnceTheFileIsClosed) {
    startTake();
    auto release = holdTheWorker();
    mixer->requestQuit();
    EXPECT_FALSE(playing());
    EXPECT_FALSE(rack().engine->recording());
    // The take passes from `recording` to `finishing` at once, though the held worker can't close
    // the file yet.
    EXPECT_FALSE(rack().recording);
    ASSERT_TRUE(rack().finishing);
    // Lets posted events run, so that an end queued too early would show up in the count.
    ASSERT_TRUE(deliverPosted());
    EXPECT_EQ(ended, 0);
    release.set_value();
    ASSERT_TRUE(runUntil([&] { return ended == 1; }));
    EXPECT_TRUE(endedWithTerminating);
    EXPECT_FALSE(rack().finishing);
    EXPECT_EQ(rack().message, "Saved take.wav");
    EXPECT_GE(QFileInfo(dir.filePath("take.wav")).size(), 50 * 256 * 8);
}

TEST_F(Quitting, ItWaitsForTheSessionFirstThenForTheTake) {
    startTake();
    auto takeRelease = holdTheWorker();
    std::promise<void> saved;
    // openingSession stays false, so quitting treats this task as a save and waits for it without
    // cancelling it.
    mixer->sessionTask = sessionUntil(saved.get_future().share());
    mixer->requestQuit();
    // A save is never cancelled.
    EXPECT_FALSE(mixer->sessionTask->isCancelled());
    // The take ends first here, which leaves the session alone to hold up the end. The next test
    // has them end the other way round.
    takeRelease.set_value();
    ASSERT_TRUE(runUntil([&] { return !rack().finishing; }));
    ASSERT_TRUE(deliverPosted());
    EXPECT_EQ(ended, 0) << "the take is done, the session is not";
    saved.set_value();
    ASSERT_TRUE(runUntil([&] { return ended == 1; }));
}

TEST_F(Quitting, WhileSavingAndRecordingItEndsOnceBothFilesAreWhole) {
    const QString file = dir.filePath("rack.json");
    mixer->savePanel = [&](const SavePanel&) { return std::optional<QString>(file); };
    // Puts a known plug-in in slot 0, to be looked for in the saved file.
    ASSERT_TRUE(loads(0, "Synth"));
    startTake();
    auto release = holdTheWorker();
    mixer->saveSession();
    ASSERT_TRUE(mixer->sessionTask);
    mixer->requestQuit();
    EXPECT_FALSE(mixer->sessionTask->isCancelled());
    EXPECT_FALSE(playing());
    // The mixer clears sessionTask when the save is over. The worker is still held then, so only
    // the take can be keeping the program from ending.
    ASSERT_TRUE(runUntil([&] { return !mixer->sessionTask; }));
    EXPECT_EQ(ended, 0) << "the take is still being finished";
    release.set_value();
    ASSERT_TRUE(runUntil([&] { return ended == 1; }));
    // The save's status stays: the take's is not put over it.
    EXPECT_EQ(rack().message, "Saved rack.json");
    const Session saved = readSession(file.toStdString());
    EXPECT_EQ(saved.units.size(), 19u);
    ASSERT_TRUE(saved.units[0].plugin) << "the rack as it was when the save began";
    EXPECT_EQ(saved.units[0].plugin->name, "Synth");
    EXPECT_EQ(saved.output, std::optional<std::string>("speakers"));
    EXPECT_GE(QFileInfo(dir.filePath("take.wav")).size(), 50 * 256 * 8);
}

TEST_F(Quitting, AnOpeningIsGivenUpAndWaitedFor) {
    const QString file = dir.filePath("rack.json");
    mixer->savePanel = [&](const SavePanel&) { return std::optional<QString>(file); };
    // Writes a valid session first, so that the opening below has a real file to read and fails
    // only by being cancelled.
    mixer->saveSession();
    ASSERT_TRUE(runUntil([&] { return !mixer->sessionTask; }));
    const auto slots = rack().slots;
    mixer->openSessionFile(file);
    ASSERT_TRUE(mixer->openingSession);
    // A copy of the handle, because the mixer clears its own when the task is over and `opening`
    // is still asked for its state after that.
    auto opening = *mixer->sessionTask;
    mixer->requestQuit();
    EXPECT_TRUE(opening.isCancelled());
    ASSERT_TRUE(runUntil([&] { return ended == 1; }));
    EXPECT_TRUE(opening.done());
    EXPECT_EQ(rack().message, "The task was cancelled.");
    EXPECT_EQ(rack().slots, slots) << "the rack stays as it was";
    EXPECT_FALSE(mixer->openingSession);
}

TEST_F(Quitting, AnOpeningSessionAndTheLoadsAreGivenUp) {
    std::promise<void> never;
    // The flag is what marks the session task as an opening. With it set, requestQuit cancels the
    // task; the promise is never kept, so without that cancelling the end would not come.
    mixer->openingSession = true;
    mixer->sessionTask = sessionUntil(never.get_future().share());
    ASSERT_FALSE(mixer->plugins.empty());
    rack().assign(0, mixer->plugins.front(), std::nullopt);
    // Keeps a handle of its own on the load, to follow it whatever the slot does with its task.
    auto load = rack().slots[0]->loadTask;
    ASSERT_TRUE(load);
    mixer->requestQuit();
    EXPECT_TRUE(mixer->sessionTask->isCancelled());
    EXPECT_TRUE(load->isCancelled());
    ASSERT_TRUE(runUntil([&] { return ended == 1; }));
    ASSERT_TRUE(runUntil([&] { return load->done(); }));
}

TEST_F(Quitting, EveryWayOfQuittingRunsTheSequenceOnce) {
    struct Case {
        const char* what;
        std::function<void()> quit;
    };
    // The functions capture `this` and look `mixer` up when called, so they reach the program
    // launched for their turn and not the one that was there when the table was made.
    const Case cases[] = {
        {"the Quit item", [this] { mixer->mainWindow()->menuBar()->actions()[0]->menu()->actions()[0]->trigger(); }},
        {"closing the main window", [this] { mixer->mainWindow()->close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.quit();
        ASSERT_TRUE(runUntil([&] { return ended == 1; }));
        EXPECT_TRUE(endedWithTerminating);
        // Once ended, neither a direct request nor the same way of quitting may start the sequence
        // again: the count has to stay at 1.
        mixer->requestQuit();
        c.quit();
        ASSERT_TRUE(deliverPosted());
        EXPECT_EQ(ended, 1);
        // A fresh program for the next way.
        mixer.reset();
        lines.clear();
        ended = 0;
        launch();
        // The hook belongs to the Mixer that was just replaced, so the new one needs it set again.
        // Without it the next case would never be counted.
        mixer->endEventLoop = [this] {
            ++ended;
            endedWithTerminating = rack().terminating && !rack().running;
        };
    }
}

// MIDI services that only note what is made and disposed.
class CountingMidi : public platform::midi::Services {
public:
    platform::Status createClient(const std::string&, uint32_t& client) override {
        // The number the test expects to get back in disposeClient.
        client = 7;
        return 0;
    }
    platform::Status createInputPort(uint32_t, const std::string&, platform::midi::Receive, uint32_t& port) override {
        port = 8;
        return 0;
    }
    platform::Status connectSource(uint32_t, platform::midi::Endpoint, int64_t) override { return 0; }
    void disconnectSource(uint32_t, platform::midi::Endpoint) override {}
    void setReference(int64_t) override {}
    void disposeClient(uint32_t client) override { disposed.push_back(client); }
    uint32_t sourceCount() override { return 1; }
    // The endpoint that the test selects as its source.
    platform::midi::Endpoint source(uint32_t) override { return 3; }
    std::optional<std::string> displayName(platform::midi::Endpoint) override { return "Keyboard"; }
    void deliverTo(platform::midi::Delivery) override {}
    std::vector<uint32_t> disposed;
};

TEST_F(Quitting, TheLastStepReleasesTheMidiClientIfThereIsOne) {
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected);
        // The mixer holds a pointer to these services. They are declared before it is started, and
        // the reset at the end of the loop destroys it before they go out of scope.
        CountingMidi services;
        mixer.reset();
        lines.clear();
        mixer = start(clock.now(), Host{.devices = layer, .registry = registry, .clock = clock, .microphone = microphone, .midi = &services});
        mixer->announce = [this](const std::string& line) { lines.push_back(line); };
        // The first announced line shows that the launch is complete.
        ASSERT_TRUE(runUntil([&] { return !lines.empty(); }));
        mixer->endEventLoop = [] {};
        if (connected) mixer->selectMidiSource(3, "Keyboard");
        const int64_t generation = mixer->midi->generation;
        mixer->requestQuit();
        // The generation goes up with or without a client, so this is checked in both rounds.
        EXPECT_GT(mixer->midi->generation, generation);
        // No client is made until a source is selected. In the first round there is nothing to
        // dispose of; in the second, client 7 goes exactly once.
        EXPECT_EQ(services.disposed, connected ? std::vector<uint32_t>{7} : std::vector<uint32_t>{});
        mixer.reset();
    }
}

TEST_F(Quitting, AnotherApplicationBecomingActiveLetsGoOfTheKeysQuietly) {
    auto probe = std::make_shared<ProbeUnit>();
    rack().slots[0]->instance = probe;
    QApplication::setActiveWindow(mixer->mainWindow());
    // Key A (X11 key code 38) held on the piano.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0);
    QApplication::sendEvent(&content(), &press);
    // Note on for key 60 at velocity 96. Taking the messages also empties the probe, so the next
    // check sees only what follows.
    ASSERT_EQ(probe->take(), (std::vector<Message>{{0x90, 60, 96}}));

    // What the platform reports as the focus moves to another program and back.
    auto report = [](Qt::ApplicationState state) { Q_EMIT qGuiApp->applicationStateChanged(state); };
    // Active is reported first, so that the next report is a change away from it.
    report(Qt::ApplicationActive);
    report(Qt::ApplicationInactive);
    // The held note is ended by its own note off, and the messages from silence(false) come after
    // it, in that order.
    std::vector<Message> expected{{0x80, 60, 0}};
    for (Message m : silence(false)) expected.push_back(m);
    EXPECT_EQ(probe->take(), expected);
    EXPECT_TRUE(mixer->keys.empty());
    // The key's own release, which went to the other program, is not needed.
    report(Qt::ApplicationHidden);
    report(Qt::ApplicationActive);
    EXPECT_TRUE(probe->take().empty()) << "only leaving the active state lets go";
}

}  // namespace
}  // namespace tb::test
