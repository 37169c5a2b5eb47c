// MIDI learn through the engine: learning from either path (JACK's inlet on the audio
// thread, a sequencer's messages on the main thread), forgetting, what controllers
// do to parameters and strips, what still reaches the instrument, and no allocation.
#include <QCoreApplication>
#include <cmath>

#include "engine/EngineFixture.h"
#include "engine/Levels.h"
#include "engine/TestUnits.h"
#include "platform/units/builtin/BuiltinProvider.h"
#include "rack/MidiLearn.h"
#include "support/AllocationCounter.h"

namespace tb::test {
namespace {

using engine::Control;
using engine::ControlKind;
using engine::ControlRange;
using engine::Controller;
using platform::Scale;

TEST(MidiLearnRanges, ControllerValuesSpreadOverEachKindOfRange) {
    struct Case {
        uint8_t value;
        ControlRange range;
        float expected;
    };
    const Case cases[] = {
        {0, {-60, 24, Scale::linear}, -60},
        {127, {-60, 24, Scale::linear}, 24},
        {64, {0, 127, Scale::linear}, 64},
        {0, {20, 20000, Scale::logarithmic}, 20},
        {127, {20, 20000, Scale::logarithmic}, 20000},
        {64, {20, 20000, Scale::logarithmic}, 20 * std::pow(1000.0f, 64 / 127.0f)},
        {64, {0, 10, Scale::stepped}, 5},
        {63, {0, 1, Scale::stepped}, 0},  // a switch turns at the middle
        {64, {0, 1, Scale::stepped}, 1},
        {200, {0, 1, Scale::linear}, 1},  // out of range: the top
        {64, {-5, 5, Scale::logarithmic}, -5 + 10 * 64 / 127.0f},  // no log scale through zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.value) << " on " << c.range.minimum << ".." << c.range.maximum);
        EXPECT_NEAR(engine::parameterValue(c.value, c.range), c.expected, 1e-3f * std::max(1.0f, std::fabs(c.expected)));
    }
    EXPECT_EQ(engine::faderDecibels(0), -60.0f);
    EXPECT_EQ(engine::faderDecibels(127), 6.0f);
    EXPECT_EQ(engine::panValue(0), -1.0f);
    EXPECT_EQ(engine::panValue(64), 0.0f);
    EXPECT_EQ(engine::panValue(127), 1.0f);
    EXPECT_FALSE(engine::muteValue(63));
    EXPECT_TRUE(engine::muteValue(64));
}

class MidiLearning : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        std::optional<platform::Error> error;
        gain = platform::builtin::make("tonebench.gain", error);
        ASSERT_TRUE(gain);
        ASSERT_FALSE(gain->setInputFormat(0, 48000, 2));
        ASSERT_FALSE(gain->setOutputFormat(0, 48000, 2));
        ASSERT_EQ(gain->initialize(), 0);
        engine->install(&instrument, 0);
        engine->install(gain.get(), 1);
        engine->setMidiGeneration(1);
        learn = std::make_unique<MidiLearn>(*engine);
        learn->moved = [this](Control c, float v) { moves.push_back({c, v}); };
    }
    void TearDown() override {
        engine->install(nullptr, 0);
        engine->install(nullptr, 1);
    }
    // A controller change arriving on JACK's Keys port, played in the next block.
    void fromJack(uint8_t status, uint8_t number, uint8_t value) {
        engine::Render::receiveMidi(&engine->graph(), {status, number, value}, 1, sampleTime);
        ASSERT_EQ(block(64), 0);
    }
    std::vector<uint8_t> controllersHeard() const {
        std::vector<uint8_t> heard;
        for (const auto& r : instrument.received) heard.push_back(r.event.data1);
        return heard;
    }
    static Control gainParameter() { return {ControlKind::parameter, 1, 0}; }
    static ControlRange gainRange() { return {-60, 24, Scale::linear}; }

    ToneUnit instrument{0.25f};
    std::shared_ptr<platform::Unit> gain;
    std::unique_ptr<MidiLearn> learn;
    std::vector<std::pair<Control, float>> moves;
};

TEST_F(MidiLearning, TheNextControllerFromEitherInputBindsAndIsNotPlayed) {
    learn->learn(gainParameter(), gainRange());
    EXPECT_TRUE(learn->learning(gainParameter()));
    fromJack(0x90, 60, 100);  // a note does not bind
    EXPECT_FALSE(learn->poll());
    fromJack(0xB0, 74, 10);
    EXPECT_TRUE(learn->poll());
    EXPECT_FALSE(learn->learning(gainParameter()));
    EXPECT_EQ(learn->controllerOf(gainParameter()), (Controller{74, 0}));
    EXPECT_EQ(controllerText(*learn->controllerOf(gainParameter())), "CC 74 \u00b7 Ch 1");

    const Control fader{ControlKind::fader, 2, 0};
    learn->learn(fader);
    EXPECT_TRUE(learn->take(0xB3, 7, 100));  // a sequencer's message, on the main thread
    EXPECT_EQ(learn->controllerOf(fader), (Controller{7, 3}));
    EXPECT_EQ(controllerText(Controller{7, 3}), "CC 7 \u00b7 Ch 4");
    EXPECT_EQ(controllersHeard(), std::vector<uint8_t>{60}) << "only the note reached the instrument";
}

TEST_F(MidiLearning, BoundControllersMoveTheirControlsAndOthersPassOn) {
    learn->restore({{{74, 0}, gainParameter(), gainRange()},
                   {{7, 0}, {ControlKind::fader, 0, 0}, {}},
                   {{8, 0}, {ControlKind::mute, 0, 0}, {}},
                   {{10, 0}, {ControlKind::pan, 0, 0}, {}}});
    ASSERT_EQ(learn->bindings().size(), 4u);
    fromJack(0xB0, 74, 127);
    EXPECT_FLOAT_EQ(gain->parameter(0), 24.0f) << "the change applies in the block it arrives in";
    EXPECT_TRUE(learn->take(0xB0, 74, 0));
    ASSERT_EQ(block(64), 0);
    EXPECT_FLOAT_EQ(gain->parameter(0), -60.0f);
    fromJack(0xB1, 74, 127);  // another channel: not bound
    fromJack(0xB0, 1, 127);
    EXPECT_EQ(controllersHeard(), (std::vector<uint8_t>{74, 1}));

    // A fader moved while muted stays silent, and sounds at its new place when unmuted.
    engine->faderState(-6, false, 0);
    fromJack(0xB0, 8, 127);
    EXPECT_EQ(engine->graph().strips[0].level.load(), 0.0f);
    fromJack(0xB0, 7, 127);
    EXPECT_EQ(engine->graph().strips[0].level.load(), 0.0f);
    fromJack(0xB0, 8, 0);
    EXPECT_FLOAT_EQ(engine->graph().strips[0].level.load(), engine::faderGain(6, false));
    fromJack(0xB0, 10, 0);
    EXPECT_EQ(engine->graph().strips[0].pan.load(), -1.0f);
    learn->poll();
    const std::vector<std::pair<Control, float>> expected{{{ControlKind::fader, 0, 0}, 6.0f},
                                                          {{ControlKind::pan, 0, 0}, -1.0f},
                                                          {{ControlKind::mute, 0, 0}, 0.0f}};
    EXPECT_EQ(moves, expected);
    EXPECT_EQ(engine->parameterMoves(), 2u);
}

TEST_F(MidiLearning, ForgettingAndRebindingLeaveOneControllerPerControl) {
    learn->restore({{{74, 0}, gainParameter(), gainRange()}});
    // The same controller learned by another control moves to it.
    const Control pan{ControlKind::pan, 1, 0};
    learn->learn(pan);
    EXPECT_TRUE(learn->take(0xB0, 74, 64));
    EXPECT_EQ(learn->controllerOf(pan), (Controller{74, 0}));
    EXPECT_EQ(learn->controllerOf(gainParameter()), std::nullopt);
    // Another controller learned by the same control replaces the first.
    learn->learn(pan);
    EXPECT_TRUE(learn->take(0xB0, 75, 64));
    EXPECT_EQ(learn->bindings().size(), 1u);
    fromJack(0xB0, 74, 1);
    EXPECT_EQ(controllersHeard(), std::vector<uint8_t>{74});

    learn->forget(pan);
    EXPECT_TRUE(learn->bindings().empty());
    EXPECT_FALSE(learn->take(0xB0, 75, 1));
    // Forgetting while learning cancels the learn->
    learn->learn(pan);
    learn->forget(pan);
    EXPECT_FALSE(learn->take(0xB0, 75, 1));

    // A slot's bindings go with its plug-in; the strips' stay.
    learn->restore({{{74, 0}, gainParameter(), gainRange()}, {{7, 0}, {ControlKind::fader, 0, 0}, {}}});
    learn->forgetSlot(1);
    ASSERT_EQ(learn->bindings().size(), 1u);
    EXPECT_EQ(learn->bindings()[0].control.kind, ControlKind::fader);
    // Bindings of controls that do not exist are not taken.
    learn->restore({{{1, 0}, {ControlKind::parameter, 19, 0}, {}}, {{2, 0}, {ControlKind::mute, 4, 0}, {}}});
    EXPECT_TRUE(learn->bindings().empty());
}

TEST_F(MidiLearning, TheRenderCycleMapsControllersWithoutAllocating) {
    learn->restore({{{74, 0}, gainParameter(), gainRange()}, {{7, 0}, {ControlKind::fader, 0, 0}, {}}});
    fromJack(0xB0, 74, 1);  // every path has run once
    fromJack(0xB0, 7, 1);
    learn->learn({ControlKind::pan, 0, 0});  // caught by the counted cycle
    AllocationCounter counter(AllocationCounter::thisThread());
    for (int i = 0; i < 200; ++i) {
        engine::Render::receiveMidi(&engine->graph(), {0xB0, uint8_t(i % 2 ? 74 : 7), uint8_t(i % 128)}, 1,
                                    sampleTime + i % 64);
        engine::Render::receiveMidi(&engine->graph(), {0xB0, 11, uint8_t(i % 128)}, 1, sampleTime + i % 64);
        ASSERT_EQ(block(64), 0);
    }
    EXPECT_EQ(counter.count(), 0u) << counter.report();
}

}  // namespace
}  // namespace tb::test
