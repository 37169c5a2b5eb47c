// Our own test instrument and effect in every format this host takes besides LV2
// (LADSPA, DSSI, CLAP), each held to its LV2 form sample for sample: the same notes,
// parameters and tuning, in process and isolated, after its state has been through a
// property list as a session file keeps it. LADSPA and DSSI give plug-ins no tempo, so
// the effect is compared at the tempo it takes without one.
#include <gtest/gtest.h>

#include "platform/files/Property.h"
#include "platform/units/clap/ClapFormat.h"
#include "platform/units/ladspa/LadspaFormat.h"
#include "units/FileUnits.h"
#include "units/Lv2Load.h"
#include "units/OwnPlugins.h"
#include "units/UnitSetup.h"

namespace tb::platform {
namespace {

using test::OwnClock;
using test::Output;

struct Form {
    const formats::Format* format;
    const char* identity;
};

// The unit's state after a trip through a binary property list, set on a fresh one.
std::shared_ptr<Unit> reopened(const Form& form, Unit& saved, bool isolated) {
    std::string problem;
    auto stored = parsePropertyList(toBinaryPropertyList(saved.fullState()), problem);
    EXPECT_TRUE(stored && stored->get<PropertyDict>()) << problem;
    auto unit = test::loadFileUnit(*form.format, form.identity, Hosting{isolated, nullptr}).unit;
    if (unit && stored) {
        EXPECT_FALSE(unit->setFullState(*stored->get<PropertyDict>()));
    }
    return unit;
}

void setInstrument(Unit& unit) {
    test::setParam(unit, "Decay", 0.2f);
    test::setParam(unit, "Pulse", 1.f);
    test::setParam(unit, "Level", 0.7f);
}

// The tuning, the instrument's own state, as each format keeps it.
void retune(const Form& form, Unit& unit) {
    PropertyDict state = unit.fullState();
    if (form.format == &ladspa::dssiFormat()) {
        state["configure"] = PropertyDict{{"tuning", std::string("220")}};
    } else {
        Bytes bytes = *state["clap"].get<Bytes>();
        const std::string from = "440";
        auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
        ASSERT_NE(at, bytes.end());
        std::copy_n("220", 3, at);
        state["clap"] = bytes;
    }
    ASSERT_FALSE(unit.setFullState(state));
}

TEST(FormatsCompared, TheInstrumentSoundsAsItsLv2FormInEveryFormat) {
    OwnClock clock{120, false};
    auto reference = test::loadLv2("urn:tonebench:test-instrument", true);
    ASSERT_TRUE(reference);
    PropertyDict state = reference->fullState();
    std::string text = *state["lv2"].get<std::string>();
    text.replace(text.find("\"440\""), 5, "\"220\"");
    state["lv2"] = text;
    ASSERT_FALSE(reference->setFullState(state));
    setInstrument(*reference);
    clock.bind(*reference);
    test::prepareUnit(*reference);
    const Output expected = test::playOwnInstrument(*reference, clock, 24000);
    ASSERT_GT(expected.peak(), 0.1f);

    for (const Form& form : {Form{&ladspa::dssiFormat(), "TestInstrument.so:TonebenchTestInstrument"},
                             Form{&clap::format(), "org.tonebench.test-instrument"}}) {
        for (bool isolated : {false, true}) {
            SCOPED_TRACE(form.format->label + (isolated ? " isolated" : " in process"));
            auto changed = test::loadFileUnit(*form.format, form.identity, Hosting{isolated, nullptr}).unit;
            ASSERT_TRUE(changed);
            setInstrument(*changed);
            retune(form, *changed);
            auto unit = reopened(form, *changed, isolated);
            ASSERT_TRUE(unit);
            clock.bind(*unit);
            test::prepareUnit(*unit);
            EXPECT_EQ(test::difference(test::playOwnInstrument(*unit, clock, 24000), expected), "");
        }
    }
}

void compareEffects(bool byController);

TEST(FormatsCompared, TheEffectSoundsAsItsLv2FormInEveryFormat) {
    for (bool byController : {false, true}) {
        SCOPED_TRACE(byController ? "parameters moved by a controller" : "parameters set");
        compareEffects(byController);
    }
}

void compareEffects(bool byController) {
    constexpr size_t frames = 24000;
    test::Signal input = test::ownEffectInput(frames);
    auto run = [&](Unit& unit) {
        OwnClock clock;
        clock.bind(unit);
        test::configureBuses(unit);
        EXPECT_EQ(unit.setInputCallback(&test::Signal::feed, &input), status::ok);
        EXPECT_EQ(unit.initialize(), status::ok);
        return test::renderWith(unit, clock, 0, frames, 512);
    };
    // A controller's move is queued for the next block, which here is the first.
    auto set = [byController](Unit& unit) {
        for (auto [name, value] : {std::pair{"Depth", 0.8f}, {"Gain", 1.5f}, {"Rate", 3.f}}) {
            if (byController) EXPECT_EQ(unit.parameterEvent(test::parameterId(unit, name), value, 0), status::ok);
            else test::setParam(unit, name, value);
        }
    };
    auto reference = test::loadLv2("urn:tonebench:test-effect", true);
    ASSERT_TRUE(reference);
    test::setParam(*reference, "Depth", 0.8f);
    test::setParam(*reference, "Gain", 1.5f);
    test::setParam(*reference, "Rate", 3.f);
    const Output expected = run(*reference);
    ASSERT_GT(expected.peak(), 0.1f);
    EXPECT_EQ(reference->latency(), 64u);
    for (const Form& form : {Form{&ladspa::format(), "1415726438:TonebenchTestEffect"},
                             Form{&ladspa::dssiFormat(), "TestEffect.so:TonebenchTestEffect"},
                             Form{&clap::format(), "org.tonebench.test-effect"}}) {
        for (bool isolated : {false, true}) {
            SCOPED_TRACE(form.format->label + (isolated ? " isolated" : " in process"));
            auto changed = test::loadFileUnit(*form.format, form.identity, Hosting{isolated, nullptr}).unit;
            ASSERT_TRUE(changed);
            if (!byController) set(*changed);
            auto unit = reopened(form, *changed, isolated);
            ASSERT_TRUE(unit);
            if (byController) set(*unit);
            EXPECT_EQ(test::difference(run(*unit), expected), "");
            EXPECT_EQ(unit->latency(), 64u) << "the latency it reports";
        }
    }
}

}  // namespace
}  // namespace tb::platform
