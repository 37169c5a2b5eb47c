// Our own test instrument and effect in their LV2 form (LV2_PATH pinned to them): what
// they do is known exactly, so the other formats' forms can be held to it.
#include <gtest/gtest.h>

#include <algorithm>

#include "units/Lv2Load.h"
#include "units/OwnPlugins.h"
#include "units/UnitSetup.h"

namespace tb::platform::lv2 {
namespace {

using test::OwnClock;
using test::Output;

constexpr const char* instrumentUri = "urn:tonebench:test-instrument";
constexpr const char* effectUri = "urn:tonebench:test-effect";

TEST(OwnPluginsLv2, AreListedAsAnInstrumentAndAnEffect) {
    std::map<std::string, FourCC> kinds;
    for (const Component& c : test::lv2Provider().components()) kinds[c.identifier] = c.description.type;
    EXPECT_EQ(kinds[instrumentUri], kind::instrument);
    EXPECT_EQ(kinds[effectUri], kind::effect);
}

TEST(OwnPluginsLv2, TheInstrumentPlaysItsNotesAtTheirFramesTheSameEachTime) {
    OwnClock clock;
    Output takes[2];
    for (Output& take : takes) {
        auto unit = test::loadLv2(instrumentUri, true);
        ASSERT_TRUE(unit);
        clock.bind(*unit);
        test::prepareUnit(*unit);
        take = test::playOwnInstrument(*unit, clock);
    }
    for (size_t i = 0; i < 10; ++i) ASSERT_EQ(takes[0].left[i], 0.f) << "before the first note, frame " << i;
    EXPECT_NE(takes[0].left[10], 0.f);
    EXPECT_GT(takes[0].peak(), 0.1f);
    EXPECT_EQ(takes[0].left, takes[1].left);
    EXPECT_EQ(takes[0].right, takes[1].right);
}

// The tuning is the instrument's own state, a text beside its parameters.
TEST(OwnPluginsLv2, TheInstrumentsTuningTravelsInItsState) {
    OwnClock clock;
    auto first = test::loadLv2(instrumentUri, true);
    ASSERT_TRUE(first);
    PropertyDict state = first->fullState();
    const std::string* text = state["lv2"].get<std::string>();
    ASSERT_TRUE(text);
    const size_t at = text->find("\"440\"");
    ASSERT_NE(at, std::string::npos) << *text;
    std::string retuned = *text;
    retuned.replace(at, 5, "\"220\"");
    state["lv2"] = retuned;
    PropertyDict controls = *state["controls"].get<PropertyDict>();
    controls["pulse"] = 1.0;
    state["controls"] = controls;

    auto second = test::loadLv2(instrumentUri, true);
    ASSERT_TRUE(second);
    ASSERT_FALSE(second->setFullState(state));
    EXPECT_NE(second->fullState()["lv2"].get<std::string>()->find("\"220\""), std::string::npos);
    EXPECT_EQ(second->parameter(test::parameterId(*second, "Pulse")), 1.f);
    for (auto* unit : {first.get(), second.get()}) {
        clock.bind(*unit);
        test::prepareUnit(*unit);
    }
    Output at440 = test::playOwnInstrument(*first, clock);
    Output at220 = test::playOwnInstrument(*second, clock);
    EXPECT_NE(at440.left, at220.left);
    EXPECT_GT(at220.peak(), 0.1f);
}

// Gain and depth at their defaults but for the depth: the input, delayed by the
// latency and scaled by the tremolo, whose cycle is one beat of the host's tempo.
TEST(OwnPluginsLv2, TheEffectDelaysByItsLatencyAndFollowsTheTempo) {
    constexpr size_t frames = 48000 * 2;
    for (double tempo : {120.0, 60.0}) {
        SCOPED_TRACE(tempo);
        auto unit = test::loadLv2(effectUri, true);
        ASSERT_TRUE(unit);
        OwnClock clock{tempo};
        clock.bind(*unit);
        test::Signal input = test::ownEffectInput(frames);
        test::configureBuses(*unit);
        test::setParam(*unit, "Depth", 1.f);
        test::setParam(*unit, "Gain", 0.5f);
        ASSERT_EQ(unit->setInputCallback(&test::Signal::feed, &input), status::ok);
        ASSERT_EQ(unit->initialize(), status::ok);
        Output out = test::renderWith(*unit, clock, 0, frames, 512);
        const size_t beat = size_t(48000 * 60 / tempo), delay = test::ownEffectLatency;
        for (size_t i = 0; i < delay; ++i) ASSERT_EQ(out.left[i], 0.f) << "within the latency, frame " << i;
        // Full at the beat, silent half way through it.
        EXPECT_FLOAT_EQ(out.left[delay], 0.5f * input.channel[0][0]);
        EXPECT_NEAR(out.left[delay + beat], 0.5f * input.channel[0][beat], 1e-4);
        EXPECT_NEAR(out.right[delay + beat / 2], 0.f, 1e-4);
        EXPECT_GT(std::fabs(input.channel[1][beat / 2]), 0.01f);
    }
}

}  // namespace
}  // namespace tb::platform::lv2
