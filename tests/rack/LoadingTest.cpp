// Assigning plug-ins to slots and loading them: texts, retries, replacement,
// time-outs, saved state, buses and cancellation.
#include <gtest/gtest.h>

#include <QTimer>
#include <future>

#include "platform/files/Property.h"
#include "rack/RackFixture.h"

namespace tb::test {
namespace {

using namespace std::chrono_literals;

// Drives a rack against a scripted component provider and checks what each load leaves in three
// places: the Slot, the rack's message and the engine graph's entry of the same index. A test
// scripts how the provider completes (at once, held or with an error), starts a load with assign
// or loadInto, and turns the event loop until the slot's loading flag drops. provider->release()
// lets a held completion go and returns a weak handle that shows whether anything still owns the
// late unit. Device 10 is selected up front because a unit is installed in the graph only once
// there is an output.
class Loading : public RackTest {
protected:
    Loading() { rack->selectOutput(device(10), 0); }
};

TEST_F(Loading, StatusTextsOfALoadAndOfRemovingAndOfAnInput) {
    // The message ends with where the unit runs: this script gives "isolated", while tape, whose
    // script is untouched, gives "in process" below.
    provider->script(synth).inProcess = false;
    auto slot = assign(4, synth);
    EXPECT_EQ(rack->message, "Loading Synth…");
    EXPECT_TRUE(slot->loading);
    ASSERT_TRUE(runUntil([&] { return !slot->loading; }));
    EXPECT_EQ(rack->message, "Synth · isolated");

    loadInto(5, tape);
    EXPECT_EQ(rack->message, "Tape · in process");
    EXPECT_TRUE(rack->running);
    // The graph holds a plain pointer and the slot's instance owns the unit, so the two must name
    // the same object.
    EXPECT_EQ(rack->engine->graph().slots[5].unit, rack->slots[5]->instance.get());

    assign(7, std::nullopt);
    EXPECT_EQ(rack->message, "Removed");
    // Channels count from zero in a Source and from one in the text: {2, 3} reads "Input 3/4".
    // Equal ends, as in {4, 4} below, are a single channel, "Input 5". The source of slot 8 lands
    // in sources[2].
    assign(8, std::nullopt, Source{2, 3});
    EXPECT_EQ(rack->message, "Input 3/4");
    EXPECT_EQ(rack->sources[2], (Source{2, 3}));
    assign(12, std::nullopt, Source{4, 4});
    EXPECT_EQ(rack->message, "Input 5");
}

TEST_F(Loading, ARetryKeepsStateAndBypassButAReplacementStartsFresh) {
    platform::PropertyDict state{{"gain", 0.5}};
    provider->setCompletion(tape, Completion::error);
    // Built by hand to look like what a failed load leaves: a plug-in, its state and bypass, but
    // no instance. Loading the same plug-in over it therefore counts as a retry.
    auto failed = std::make_shared<Slot>();
    failed->plugin = tape;
    failed->savedState = platform::toBinaryPropertyList(state);
    failed->bypass = true;
    rack->place(5, failed);

    // The failed slot's retry fails again: it still holds what it is to be loaded with.
    auto again = loadInto(5, tape);
    EXPECT_EQ(rack->message, "The plug-in could not be opened.");
    EXPECT_TRUE(again->savedState);
    EXPECT_TRUE(again->bypass);
    EXPECT_FALSE(again->instance);

    // Only the completion changes between the two tries, so the state that reaches the unit now
    // must have survived in what the failed retry left in slot 5.
    provider->setCompletion(tape, Completion::atOnce);
    auto loaded = loadInto(5, tape);
    ASSERT_TRUE(unitOf(loaded));
    EXPECT_EQ(unitOf(loaded)->restored, state);
    EXPECT_TRUE(loaded->bypass);
    EXPECT_TRUE(rack->engine->graph().slots[5].bypass.load());

    // Choosing the plug-in that is loaded starts from its default state.
    auto fresh = loadInto(5, tape);
    ASSERT_TRUE(unitOf(fresh));
    EXPECT_FALSE(unitOf(fresh)->restored);
    EXPECT_FALSE(fresh->savedState);
    EXPECT_FALSE(fresh->bypass);
}

// The slot's hold on an editor window, counting the latencies shown in it.
struct LatencyWindow : EditorWindow {
    void close() override {}
    // Stays true even after orderOut, which is only counted, so the window still reports itself
    // open when the reload comes and showEditor is expected a second time.
    bool isVisible() const override { return true; }
    void orderOut() override { ++hidden; }
    void orderFront() override {}
    void makeKeyAndOrderFront() override {}
    void showLatency(uint32_t frames, double) override { shown.push_back(frames); }
    std::vector<uint32_t> shown;
    int hidden = 0;
};

// A plug-in asking for its latency to be read again has it shown anew; one asking for
// its editor window has it opened or closed; one asking for a reload is loaded again
// in its slot's place with the state it has now, restored off the main thread, and
// its old instance leaves the mix.
TEST_F(Loading, APluginsRestartRequestsAreActedOnAtThePollWithItsStateKept) {
    auto slot = loadInto(6, tape);
    auto unit = unitOf(slot);
    ASSERT_TRUE(unit);
    auto window = std::make_shared<LatencyWindow>();
    slot->editor = window;
    // Asking has no effect by itself; poll() acts on it. The one entry of 0 below is this unit's
    // latency in frames.
    unit->ask(platform::hostRequest::latency);
    rack->poll();
    EXPECT_EQ(window->shown, std::vector<uint32_t>{0});
    EXPECT_EQ(rack->slots[6], slot) << "the latency needs no new instance";
    rack->poll();
    EXPECT_EQ(window->shown.size(), 1u) << "a request is acted on once";
    std::vector<int32_t> opened;
    rack->showEditor = [&](int32_t index) { opened.push_back(index); };
    unit->ask(platform::hostRequest::showEditor);
    rack->poll();
    unit->ask(platform::hostRequest::hideEditor);
    rack->poll();
    EXPECT_EQ(opened, std::vector<int32_t>{6});
    EXPECT_EQ(window->hidden, 1);

    // Changed after loading, so the new instance can only get 0.25 from the running unit's present
    // state, not from anything saved when the slot was loaded.
    unit->state = platform::PropertyDict{{"gain", 0.25}};
    slot->bypass = true;
    unit->ask(platform::hostRequest::reload | platform::hostRequest::latency);
    rack->poll();
    ASSERT_TRUE(slot->loadTask);
    // The rack starts this load itself, not the fixture's assign, so its task is added to pending
    // by hand.
    pending.push_back(*slot->loadTask);
    // The old Slot keeps its place until the new one is ready, so the wait is for another object
    // at index 6.
    ASSERT_TRUE(runUntil([&] { return rack->slots[6] != slot; }));
    auto fresh = unitOf(rack->slots[6]);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, unit);
    EXPECT_EQ(fresh->restored, unit->state);
    EXPECT_FALSE(fresh->stateOnMain);
    EXPECT_TRUE(rack->slots[6]->bypass);
    EXPECT_EQ(rack->engine->graph().slots[6].unit, fresh.get());
    EXPECT_EQ(rack->message, "Tape restarted");
    EXPECT_EQ(opened, (std::vector<int32_t>{6, 6})) << "the open editor window opens again";
}

TEST_F(Loading, ReplacingALoadingSlotDiscardsTheFirstLoad) {
    provider->setCompletion(tape, Completion::held);
    auto first = assign(5, tape);
    auto second = loadInto(5, echo);
    EXPECT_EQ(rack->message, "Echo · in process");

    // Completes the tape load only after echo is in place. Once the weak handle expires, nobody
    // has kept the unit that came too late.
    auto late = provider->release();
    ASSERT_TRUE(runUntil([&] { return late.expired(); })) << "the first load's unit is released";
    EXPECT_EQ(rack->slots[5], second);
    EXPECT_EQ(rack->message, "Echo · in process");
    EXPECT_FALSE(first->instance);
    EXPECT_FALSE(first->loading);
}

TEST_F(Loading, AnInstantiationThatNeverCompletesTimesOutAndALateUnitIsDropped) {
    auto& clock = manualClock;
    // A new rack on the manual clock lets the timeout be measured in that clock's time. It starts
    // without an output, so device 10 is selected again.
    makeRack(clock);
    rack->selectOutput(device(10), 0);
    provider->setCompletion(tape, Completion::held);
    const platform::Instant start = clock.now();
    auto slot = loadInto(5, tape);
    EXPECT_EQ(rack->message, "AU timed out · Retry");
    // The limit is 30 s on the rack's clock. The bounds catch a load given up early and allow less
    // than a second beyond the limit.
    EXPECT_GE(clock.now(), start + 30s);
    EXPECT_LT(clock.now(), start + 31s);
    // The slot keeps its plug-in though it has no instance, so the offered retry still knows what
    // to load.
    EXPECT_EQ(slot->plugin, tape);
    EXPECT_FALSE(slot->instance);

    auto late = provider->release();
    ASSERT_TRUE(runUntil([&] { return late.expired(); }));
    EXPECT_FALSE(slot->instance);
    EXPECT_EQ(rack->message, "AU timed out · Retry");
}

TEST_F(Loading, EffectsNeedAnInputBusAndInstrumentsDoNot) {
    // Both units have no inputs, so only the plug-in's kind can make the difference between the
    // refusal and the load.
    provider->script(tape).inputs = 0;
    provider->script(synth).inputs = 0;
    auto effect = loadInto(5, tape);
    EXPECT_EQ(rack->message, "No effect input");
    EXPECT_FALSE(effect->instance);
    EXPECT_EQ(effect->plugin, tape);
    auto instrument = loadInto(4, synth);
    EXPECT_EQ(rack->message, "Synth · in process");
    EXPECT_TRUE(instrument->instance);

    provider->script(echo).outputs = 0;
    loadInto(6, echo);
    EXPECT_EQ(rack->message, "No stereo output");
}

TEST_F(Loading, SavedStatesThatAreNotADictionaryFail) {
    struct Case {
        platform::Bytes state;
        const char* message;  // null: the reader's own description
    };
    // The first two are well-formed property lists with the wrong type at the top, an array and a
    // string. The third breaks off just after the header, so reading fails before any type can be
    // looked at.
    const Case cases[] = {
        {platform::toBinaryPropertyList(platform::PropertyArray{1, 2}), "Invalid AU state"},
        {platform::toBinaryPropertyList(platform::Property("text")), "Invalid AU state"},
        {platform::Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2}, nullptr},
    };
    for (const auto& c : cases) {
        auto failed = std::make_shared<Slot>();
        failed->plugin = tape;
        failed->savedState = c.state;
        // Each case places its own failed slot, so the load is a retry with this case's state and
        // nothing carries over from the case before.
        rack->place(5, failed);
        auto slot = loadInto(5, tape);
        EXPECT_FALSE(slot->instance);
        EXPECT_TRUE(slot->savedState) << "the state is kept for another try";
        if (c.message) EXPECT_EQ(rack->message, c.message);
        else EXPECT_FALSE(rack->message.isEmpty() || rack->message == "Tape · in process");
    }
}

TEST_F(Loading, WithoutAnOutputTheUnitIsHeldButNotInstalled) {
    makeRack(platform::systemClock());
    auto slot = loadInto(5, tape);
    EXPECT_TRUE(slot->instance);
    EXPECT_EQ(rack->engine->graph().slots[5].unit, nullptr);
    EXPECT_EQ(rack->message, "Select a stereo output");
    EXPECT_FALSE(rack->running);

    // Choosing an output later installs it with the output's rate.
    rack->selectOutput(device(11), 0);
    EXPECT_EQ(rack->engine->graph().slots[5].unit, slot->instance.get());
    EXPECT_EQ(slot->instance->sampleRate(), 44100);
}

TEST_F(Loading, ARateChangeWhileLoadingReconfiguresTheBusesBeforeInstalling) {
    provider->setCompletion(tape, Completion::held);
    auto slot = assign(5, tape);
    // Waits until the provider holds the instantiation, so the load has begun under device 10's
    // 48000 Hz before the output changes.
    ASSERT_TRUE(runUntil([&] { return provider->held() == 1; }));
    rack->selectOutput(device(11), 0);
    auto unit = provider->release().lock();
    ASSERT_TRUE(runUntil([&] { return !slot->loading; }));
    // The load configures the unit with the rate it started with, then finds the output at 44100
    // and sets the buses again before installing. A single entry would mean one of the two steps
    // was skipped.
    EXPECT_EQ(unit->formatRates, (std::vector<double>{48000, 44100}));
    EXPECT_EQ(rack->engine->graph().slots[5].unit, unit.get());
    EXPECT_EQ(unit->maximumFramesToRender(), 4096u);
}

TEST_F(Loading, SelectingAnotherRateReconfiguresEveryLoadedPlugin) {
    auto a = unitOf(loadInto(4, synth));
    auto b = unitOf(loadInto(17, tape));
    ASSERT_TRUE(a && b);
    rack->selectOutput(device(10), 0);  // the same rate touches no plug-in
    // The one entry comes from the load itself; a second would mean the buses were set again for
    // an unchanged rate.
    EXPECT_EQ(a->formatRates.size(), 1u);
    rack->selectOutput(device(11), 0);
    EXPECT_EQ(rack->message, "Headphones · 44100 Hz");
    EXPECT_EQ(a->formatRates.back(), 44100);
    EXPECT_EQ(b->formatRates.back(), 44100);
    EXPECT_EQ(rack->engine->graph().slots[17].unit, b.get());
    EXPECT_TRUE(rack->running);
}

TEST_F(Loading, UnloadingCancelsTheLoadAndTheCancelledLoadChangesNothing) {
    provider->setCompletion(tape, Completion::held);
    auto slot = assign(5, tape);
    ASSERT_TRUE(runUntil([&] { return provider->held() == 1; }));
    // A copy of the handle, so the task can still be asked about after unload().
    auto handle = *slot->loadTask;
    const uint64_t revision = rack->revision;
    const QString message = rack->message;
    slot->unload();
    EXPECT_TRUE(handle.isCancelled());
    // The task must end while the provider still holds the unit: cancelling does not wait for the
    // completion, which is released only afterwards.
    ASSERT_TRUE(runUntil([&] { return handle.done(); }));
    auto late = provider->release();
    ASSERT_TRUE(runUntil([&] { return late.expired(); }));
    EXPECT_EQ(rack->revision, revision);
    EXPECT_EQ(rack->message, message);
    EXPECT_FALSE(slot->instance);
    EXPECT_EQ(rack->engine->graph().slots[5].unit, nullptr);
}

TEST_F(Loading, RestoringASlotLoadsItWithItsStateOrRecordsTheProblem) {
    platform::PropertyDict state{{"mix", 0.25}};
    auto restored = runTask(rack->restoreSlot(5, {tape, platform::toBinaryPropertyList(state), true}, 48000.0, false));
    ASSERT_TRUE(unitOf(restored));
    EXPECT_EQ(unitOf(restored)->restored, state);
    EXPECT_TRUE(restored->bypass);
    EXPECT_EQ(rack->slots[5]->plugin, std::nullopt) << "restoring places nothing";

    provider->setCompletion(echo, Completion::error);
    // A failed restore still returns a Slot, with the reason in its problem field, so the caller
    // has something to show and place.
    auto problem = runTask(rack->restoreSlot(5, {echo, std::nullopt, false}, 48000.0, false));
    EXPECT_FALSE(problem->instance);
    EXPECT_EQ(problem->problem, "The plug-in could not be opened.");
}

TEST_F(Loading, LoadingNeverBlocksTheMainThread) {
    std::promise<void> release;
    // Restoring the state waits on this future, which the timer below makes ready.
    provider->script(tape).slowState = release.get_future().share();
    auto slotted = std::make_shared<Slot>();
    slotted->plugin = tape;
    slotted->savedState = platform::toBinaryPropertyList(platform::PropertyDict{{"a", 1}});
    rack->place(5, slotted);
    auto slot = assign(5, tape);

    // The state is restored while the event loop keeps turning; only then is it let go.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // A promise can be set only once, hence the exact comparison with 5. A restore that
        // blocked the main thread would keep the timer from firing, and the promise would never be
        // set.
        if (++ticks == 5) release.set_value();
    });
    timer.start(1);
    ASSERT_TRUE(runUntil([&] { return !slot->loading; }));
    EXPECT_GE(ticks, 5);
    auto unit = unitOf(slot);
    ASSERT_TRUE(unit);
    EXPECT_FALSE(unit->stateOnMain);
    EXPECT_FALSE(unit->formatOnMain);
}

}  // namespace
}  // namespace tb::test
