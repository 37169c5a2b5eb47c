// Capturing the rack and restoring sessions into it on scripted devices and plug-ins:
// what comes back, the device and input checks, and every way the rack can change
// while the plug-ins load.
#include <gtest/gtest.h>

#include "platform/audio/scripted/ScriptedMicrophoneAccess.h"
#include "platform/tasks/MainThread.h"
#include "rack/HostError.h"
#include "rack/RackFixture.h"
#include "session/Restore.h"

namespace tb::test {
namespace {

// Records what the restore does to the controls, in order.
class TestDesk : public Desk {
public:
    // Strips run from 0 to 4; the index is not checked, so any other number reads outside the
    // array.
    Level level(int32_t strip) const override { return levels[size_t(strip)]; }
    Piano piano() const override { return pianoShown; }
    void closePicker() override { calls.push_back("closePicker"); }
    void panic() override { calls.push_back("panic"); }
    void setPiano(const Piano& p) override {
        calls.push_back("setPiano");
        pianoShown = p;
    }
    void showTempo(double tempo) override {
        calls.push_back("showTempo");
        tempoShown = tempo;
    }
    void showLevel(int32_t strip, const Level& level) override {
        calls.push_back("showLevel " + std::to_string(strip));
        // Storing the level lets a later `level()` return what the restore showed, so a capture on
        // the same desk reads restored values.
        levels[size_t(strip)] = level;
    }
    void applyLevel(int32_t strip) override { calls.push_back("applyLevel " + std::to_string(strip)); }
    // Keeps the rack's message as it stands at each refresh, because a progress text is
    // overwritten by the final one and could not be checked afterwards. Without a `rackMessage`
    // function a null string is recorded.
    void refresh() override { messages.push_back(rackMessage ? rackMessage() : QString()); }

    std::array<Level, 5> levels{};
    Piano pianoShown;
    double tempoShown = 0;
    std::vector<std::string> calls;
    std::vector<QString> messages;
    std::function<QString()> rackMessage;
};

// A small state whose number tells one slot's bytes from another's, so a test can see that each
// state went to the right place.
platform::Bytes stateWith(int64_t value) {
    return platform::toBinaryPropertyList(platform::PropertyDict{{"value", value}});
}

// A unit whose full state is what the test gives it.
class StatedUnit : public ScriptedUnit {
public:
    // The state stays public and changeable, so a test can swap it between two captures without
    // placing the unit in a slot again.
    explicit StatedUnit(platform::PropertyDict s) : ScriptedUnit(UnitScript{}), state(std::move(s)) {}
    platform::PropertyDict fullState() const override { return state; }
    platform::PropertyDict state;
};

class Sessions : public RackTest {
protected:
    Sessions() {
        rack->selectOutput(device(10), 0);
        // The message is read through `this` on every refresh, not copied here, so the desk sees
        // each text the rack passes through.
        desk.rackMessage = [this] { return rack->message; };
    }

    Workbench bench() { return {rack, desk, layer, microphone, platform::systemClock()}; }

    // A session for the rack's devices with nothing loaded.
    Session emptySession() {
        Session s;
        // The sizes are those of the rack: 19 slots, 5 strips and 4 sources. The tests index
        // straight into these vectors, so they must be full length even when nothing is loaded.
        s.units.resize(19);
        s.levels.assign(5, Level{});
        // "spk" names device 10, the output the constructor selected, so an unchanged session
        // passes the output check.
        s.output = "spk";
        s.sources.resize(4);
        return s;
    }

    // Opens as "Open…" does after reading the file; the error's text, or "".
    std::string restore(const Session& s) {
        // The revision is read at the moment of the call. Any later increment therefore counts as
        // a change made while opening.
        return describeRun(restoreSession(bench(), s, rack->revision));
    }

    // Runs the task to its end and turns a thrown error into its text, so tests can compare
    // results as plain strings; "" means nothing was thrown.
    std::string describeRun(platform::Task<void> task) {
        try {
            runTask(std::move(task));
        } catch (...) {
            return describe(std::current_exception()).toStdString();
        }
        return "";
    }

    // Starts a restore whose loads of `plugin` are held, and runs until they wait.
    platform::TaskHandle<void> restoreHeld(const Session& s, size_t held) {
        // Spawned rather than run to its end, since the held loads would never let it finish. The
        // caller changes something while it waits and then reads the result with `outcome`.
        auto handle = platform::spawn(restoreSession(bench(), s, rack->revision));
        EXPECT_TRUE(runUntil([&] { return provider->held() == held; }));
        return handle;
    }

    template <typename T>
    std::string outcome(platform::TaskHandle<T>& handle) {
        // `take` may be called only on a finished task, so the loop runs until then. It rethrows
        // the task's error, which is turned into text as in `describeRun`.
        EXPECT_TRUE(runUntil([&] { return handle.done(); }));
        try {
            handle.take();
        } catch (...) {
            return describe(std::current_exception()).toStdString();
        }
        return "";
    }

    TestDesk desk;
    platform::audio::ScriptedMicrophoneAccess microphone;
};

TEST_F(Sessions, ASessionWithNoPluginsRestoresEverySettingInTheFixedOrder) {
    Session s = emptySession();
    s.levels[0] = {-12, 0.5, true, true};
    s.levels[3] = {3, -1, false, false};
    s.tempo = 90;
    s.piano = {2, 100, 5};
    s.focus = 3;
    s.input = "mic";
    s.sources[1] = Source{2, 3};
    // A value other than zero, so that the zero expected after the restore proves a reset.
    rack->engine->setRun(7);
    // Copies the slot pointers, not the slots, so the later comparison tells whether each slot
    // object was replaced.
    const auto old = rack->slots;

    EXPECT_EQ(restore(s), "");
    EXPECT_EQ(rack->message, "Session loaded");
    EXPECT_EQ(desk.messages.front(), "Restoring session…");
    // The picker is closed and the notes silenced before any setting changes. `applyLevel` carries
    // only a strip number, so each level has to be shown, and thereby stored, before it is
    // applied.
    const std::vector<std::string> order = {
        "closePicker", "panic", "setPiano", "showTempo", "showLevel 0", "applyLevel 0",
        "showLevel 1", "applyLevel 1", "showLevel 2", "applyLevel 2", "showLevel 3", "applyLevel 3",
        "showLevel 4", "applyLevel 4"};
    EXPECT_EQ(desk.calls, order);
    EXPECT_EQ(desk.pianoShown, s.piano);
    EXPECT_EQ(desk.tempoShown, 90);
    EXPECT_EQ(desk.levels[0], s.levels[0]);
    EXPECT_EQ(rack->engine->tempo(), 90);
    EXPECT_EQ(rack->engine->run(), 0u);
    EXPECT_TRUE(rack->engine->graph().strips[0].sequence.load());
    EXPECT_FALSE(rack->engine->graph().strips[4].sequence.load());
    EXPECT_EQ(rack->focus, 3);
    EXPECT_EQ(rack->input, device(20));
    EXPECT_EQ(rack->sources[1], (Source{2, 3}));
    EXPECT_EQ(rack->output, device(10));
    EXPECT_TRUE(rack->running);
    // Even slots that were empty before and after get a new object; nothing may rely on a slot
    // pointer surviving a restore.
    for (int i = 0; i < 19; ++i) EXPECT_NE(rack->slots[size_t(i)], old[size_t(i)]) << "slot " << i;
    EXPECT_EQ(microphone.requests(), 1);
}

TEST_F(Sessions, PluginsComeBackWithTheirStatesAndBypassAndMissingOnesAreCounted) {
    Session s = emptySession();
    s.units[0] = {synth, stateWith(1), false};
    s.units[1] = {tape, stateWith(2), true};
    s.units[16] = {echo, std::nullopt, false};
    EXPECT_EQ(restore(s), "");
    EXPECT_EQ(rack->message, "Session loaded");
    ASSERT_TRUE(unitOf(rack->slots[0]) && unitOf(rack->slots[1]) && unitOf(rack->slots[16]));
    // The unit receives the decoded dictionary, not the bytes the session holds.
    EXPECT_EQ(unitOf(rack->slots[1])->restored, (platform::PropertyDict{{"value", int64_t(2)}}));
    EXPECT_TRUE(rack->slots[1]->bypass);
    // Bypass lives in two places, the rack's slot and the engine's graph, and the restore has to
    // set both.
    EXPECT_TRUE(rack->engine->graph().slots[1].bypass.load());
    EXPECT_EQ(rack->engine->graph().slots[0].unit, rack->slots[0]->instance.get());
    EXPECT_EQ(unitOf(rack->slots[0])->formatRates.back(), 48000);

    // A plug-in that cannot be loaded does not fail the restore; it is only counted in the
    // message.
    const Plugin missing = testPlugin("Gone", false);
    s.units[2] = {missing, stateWith(3), true};
    EXPECT_EQ(restore(s), "");
    EXPECT_EQ(rack->message, "One AU unavailable · Retry in slot menu");
    const auto failed = rack->slots[2];
    // The slot keeps the plug-in and its saved bytes without an instance, so neither a retry nor a
    // new save loses the state.
    EXPECT_FALSE(failed->instance);
    EXPECT_TRUE(failed->problem);
    EXPECT_EQ(failed->plugin, missing);
    EXPECT_EQ(failed->savedState, stateWith(3));

    // Slots 2, 5 and 17 now miss their plug-in, which gives 3 and the plural text; a single one is
    // written as "One AU".
    s.units[5] = {missing, std::nullopt, false};
    s.units[17] = {missing, std::nullopt, false};
    EXPECT_EQ(restore(s), "");
    EXPECT_EQ(rack->message, "3 AUs unavailable · Retry in slot menu");
}

TEST_F(Sessions, DevicesAndInputsTheSessionNeedsAreChecked) {
    struct Case {
        const char* name;
        std::function<void(Session&)> change;
        std::string failure;
    };
    const Case cases[] = {
        {"an output that is not there", [](Session& s) { s.output = "gone"; },
         "Session output or channel pair unavailable"},
        {"a pair beyond the output's channels", [](Session& s) { s.pair = 1; },
         "Session output or channel pair unavailable"},
        {"an input that is not there, with no sources", [](Session& s) { s.input = "gone"; }, ""},
        {"sources without an input", [](Session& s) { s.sources[0] = Source{0, 0}; },
         "Session input unavailable or microphone access denied"},
        {"a source up to the input's last channel", [](Session& s) {
             // The input has 8 channels counted from 0, so the pair 6 and 7 just fits, while 7 and
             // 8 in the next case reaches one past the end.
             s.input = "mic";
             s.sources[0] = Source{6, 7};
         }, ""},
        {"a source past the input's channels", [](Session& s) {
             s.input = "mic";
             s.sources[0] = Source{7, 8};
         }, "Session input unavailable or microphone access denied"},
    };
    for (const Case& c : cases) {
        Session s = emptySession();
        c.change(s);
        // A marker text: if it is still there after a failure, the restore left the rack's message
        // alone.
        rack->message = "before";
        EXPECT_EQ(restore(s), c.failure) << c.name;
        if (!c.failure.empty()) {
            EXPECT_EQ(rack->message, "before") << c.name;
        }
    }

    Session s = emptySession();
    s.input = "mic";
    s.sources[2] = Source{0, 1};
    // The device exists and channels 0 and 1 fit, so only the refused access can cause this
    // failure, which shares its text with a missing input.
    microphone.script(false);
    const auto before = rack->slots;
    EXPECT_EQ(restore(s), "Session input unavailable or microphone access denied");
    EXPECT_EQ(rack->slots, before);
    EXPECT_FALSE(rack->sources[2]);
}

TEST_F(Sessions, AChangeWhileThePluginsLoadKeepsTheRackAsTheUserLeftIt) {
    const std::string changed = "Rack changed while opening · kept your current settings";
    const std::string devices = "Audio devices changed during loading · reopen session";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string failure;
    };
    // The first three cases alter the rack's own state, and the two flags must be noticed without
    // a new revision. The last two alter only the devices.
    const Case cases[] = {
        {"a fader moved", [&] { rack->revision += 1; }, changed},
        {"the engine being configured", [&] { rack->configuring = true; }, changed},
        {"the program quitting", [&] { rack->terminating = true; }, changed},
        {"the input device vanishing", [&] { layer.remove(20); }, devices},
        {"the output's buffer size changing", [&] { layer.device(10).buffer = 1024; }, devices},
    };
    // A loaded slot gives the rack something to lose, so keeping it can be checked.
    loadInto(0, synth);
    provider->setCompletion(piano, Completion::held);
    Session s = emptySession();
    s.input = "mic";
    s.units[4] = {piano, stateWith(4), false};
    s.units[8] = {piano, std::nullopt, false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = rack->slots;
        // Instances made from this index on belong to the current case; earlier ones are left out
        // of the release check below.
        const size_t made = provider->made().size();
        auto handle = restoreHeld(s, 2);
        c.change();
        // The watchdog sees a change of the rack while the loads still wait; changed
        // devices show only in the final scan, once every load is back.
        if (c.failure == devices)
            while (provider->held()) provider->release();
        // For a change of the rack this ends while both loads are still held, which shows that the
        // restore does not wait for them.
        EXPECT_EQ(outcome(handle), c.failure);
        EXPECT_EQ(rack->slots, before);
        EXPECT_FALSE(rack->slots[4]->plugin);
        while (provider->held()) provider->release();
        // Loads that finish after the failure must not keep their instances alive. The list is
        // copied first so that `begin` and `end` belong to the same vector.
        EXPECT_TRUE(runUntil([&] {
            auto units = provider->made();
            return std::all_of(units.begin() + long(made), units.end(), [](auto& u) { return u.expired(); });
        })) << "the instances of the failed restore are released";

        // Puts back what the case changed, so the next one starts alike. The revision needs no
        // reset, since each restore reads the current one.
        rack->configuring = false;
        rack->terminating = false;
        layer.device(10).buffer = 512;
        // Compared as text with the name in the table, so renaming that case means changing this
        // line too. Without the device, the next case would fail its input check before any load
        // began.
        if (std::string(c.name) == "the input device vanishing")
            layer.add({20, "mic", "Interface", 48000, 512, {}, {8},
                       {platform::audio::floatStream(48000, 8, false)}, {}});
    }
}

TEST_F(Sessions, CancellingAnOpeningEndsItWithTheCancellationAndChangesNothing) {
    provider->setCompletion(piano, Completion::held);
    Session s = emptySession();
    s.units[4] = {piano, std::nullopt, false};
    const auto before = rack->slots;
    auto handle = restoreHeld(s, 1);
    handle.cancel();
    // The cancellation reaches the caller as an exception from `take`, not as a quiet success.
    EXPECT_EQ(outcome(handle), "The task was cancelled.");
    EXPECT_EQ(rack->slots, before);
}

TEST_F(Sessions, ACaptureTakesTheLiveStatesAndKeepsThoseThatCouldNotBeUsed) {
    Session none = emptySession();
    auto withoutOutput = Rack::create(engine::Render::create(layer), registry);
    Workbench noOutput{withoutOutput, desk, layer, microphone, platform::systemClock()};
    // `describeRun` takes a task without a result, so a small coroutine awaits the capture and
    // drops the session. The workbench is passed as a parameter because parameters are kept in the
    // coroutine's frame, while captures of a temporary lambda would be gone once it resumes.
    EXPECT_EQ(describeRun([](Workbench b) -> platform::Task<void> { co_await captureSession(b); }(noOutput)),
              "Select an output before saving");

    loadInto(0, synth);
    // A slot whose plug-in did not load: saved bytes but no instance to ask for a state.
    auto failed = std::make_shared<Slot>();
    failed->plugin = tape;
    failed->savedState = stateWith(5);
    failed->bypass = true;
    auto refused = std::make_shared<Slot>();
    refused->plugin = echo;
    refused->savedState = stateWith(6);
    refused->instance = std::make_shared<ScriptedUnit>(UnitScript{});
    // Here an instance exists but did not accept its state. The capture must write the saved
    // bytes, not the instance's own state, or the user's settings would be lost.
    refused->stateRefused = true;
    // The engine is stopped while slots are placed and started again only when both are in.
    rack->engine->stop();
    rack->place(1, failed);
    rack->place(2, refused);
    rack->startEngine();
    rack->focus = 2;
    rack->sources[3] = Source{1, 1};
    rack->engine->setTempo(133);
    // Levels and piano settings are captured from the desk, whereas tempo, focus and sources come
    // from the rack and its engine.
    desk.levels[2] = {-7, 0.25, true, false};
    desk.pianoShown = {6, 64, 3};

    Session s = runTask(captureSession(bench()));
    EXPECT_EQ(s.units[0].plugin, synth);
    EXPECT_EQ(s.units[0].state, platform::toBinaryPropertyList(rack->slots[0]->instance->fullState()));
    EXPECT_EQ(s.units[1], (Insert{tape, stateWith(5), true}));
    EXPECT_EQ(s.units[2], (Insert{echo, stateWith(6), false}));
    EXPECT_EQ(s.units[3], Insert{});
    EXPECT_EQ(s.levels[2], desk.levels[2]);
    EXPECT_EQ(s.tempo, 133);
    EXPECT_EQ(s.piano, desk.pianoShown);
    EXPECT_EQ(s.focus, 2);
    EXPECT_EQ(s.output, "spk");
    EXPECT_FALSE(s.input);
    EXPECT_EQ(s.sources[3], (Source{1, 1}));
    EXPECT_NO_THROW(validateSession(s));
}

// The bindings a session holds replace the rack's; one of a parameter its slot's
// plug-in does not have is dropped, and a capture takes the rack's back.
TEST_F(Sessions, ControllerBindingsComeBackWithTheSessionAndGoBackIntoIt) {
    using engine::ControlKind;
    // This older binding of fader 1 must be gone after the restore, which shows that the session's
    // list replaces the rack's instead of being merged into it.
    rack->learn.restore({{{1, 0}, {ControlKind::fader, 1, 0}, {}}});
    Session s = emptySession();
    s.units[0] = {synth, std::nullopt, false};
    s.controllers = {{{7, 0}, {ControlKind::fader, 4, 0}},
                     {{8, 1}, {ControlKind::mute, 2, 0}},
                     {{74, 0}, {ControlKind::parameter, 0, 5}}};
    EXPECT_EQ(restore(s), "");
    ASSERT_EQ(rack->learn.bindings().size(), 2u);
    EXPECT_EQ(rack->learn.controllerOf({ControlKind::fader, 4, 0}), (engine::Controller{7, 0}));
    EXPECT_EQ(rack->learn.controllerOf({ControlKind::mute, 2, 0}), (engine::Controller{8, 1}));
    EXPECT_EQ(rack->learn.controllerOf({ControlKind::fader, 1, 0}), std::nullopt);
    const Session saved = runTask(captureSession(bench()));
    // The dropped parameter binding does not return on saving, and the two others keep their
    // order.
    EXPECT_EQ(saved.controllers, (std::vector<ControllerBinding>(s.controllers.begin(), s.controllers.begin() + 2)));
}

TEST_F(Sessions, AChangeDuringTheStateHopFailsTheCaptureAndTooLargeStatesFailEarly) {
    loadInto(0, synth);
    loadInto(12, piano);
    auto capture = platform::spawn(captureSession(bench()));
    // Runs after the capture's first hop has left, before it comes back.
    platform::postToMain([&] { rack->revision += 1; });
    EXPECT_EQ(outcome(capture), "Rack changed during save · try again");
    EXPECT_NO_THROW(runTask(captureSession(bench()))) << "saving again succeeds";

    auto big = std::make_shared<Slot>();
    big->plugin = tape;
    // With a limit of 64 MiB this is 50331649 bytes, which is below the limit as raw data. Written
    // as text with four characters for every three bytes, it comes out just above it.
    big->savedState = platform::Bytes(size_t(sessionLimit / 4 * 3 + 1));
    rack->engine->stop();
    rack->place(5, big);
    EXPECT_EQ(describeRun([](Workbench b) -> platform::Task<void> { co_await captureSession(b); }(bench())),
              "Session exceeds 64 MiB");
}

// What a capture hands to the writer must open again: a state the writer cannot put
// down as it is, or states that opening would refuse together, fail the save.
TEST_F(Sessions, ACaptureFailsWhenItsStatesWouldNotOpenAgain) {
    const auto capture = [&] {
        return describeRun([](Workbench b) -> platform::Task<void> { co_await captureSession(b); }(bench()));
    };
    // The byte e9 on its own is not valid UTF-8, so this string cannot be written unchanged.
    auto unit = std::make_shared<StatedUnit>(platform::PropertyDict{{"name", "caf\xe9"}});  // Latin-1
    auto live = std::make_shared<Slot>();
    live->plugin = echo;
    live->instance = unit;
    rack->engine->stop();
    rack->place(1, live);
    rack->startEngine();
    EXPECT_EQ(capture(), platform::unwritableListText);
    // The slot shares this unit, so the next capture sees the new state at once. The same letter
    // is now proper UTF-8.
    unit->state = {{"name", "caf\u00e9"}};
    EXPECT_EQ(capture(), "");

    // Each of these opens alone, not both in one session.
    const platform::Bytes half = platform::toBinaryPropertyList(
        platform::PropertyDict{{"steps", platform::PropertyArray(size_t(platform::maximumExtent.objects / 2), 1)}});
    // An empty list would add nothing towards the limit, and the loop below would then prove
    // nothing.
    ASSERT_FALSE(half.empty());
    // The slot filled in the first pass stays in place. With index 2 the rack holds one half and
    // saves; with index 3 it holds both, whose array elements alone already add up to the maximum,
    // and the save fails.
    for (int32_t index : {2, 3}) {
        auto failed = std::make_shared<Slot>();
        failed->plugin = echo;
        failed->savedState = half;
        rack->engine->stop();
        rack->place(index, failed);
        rack->startEngine();
        EXPECT_EQ(capture(), index == 2 ? "" : platform::unwritableListText);
    }
}

}  // namespace
}  // namespace tb::test
