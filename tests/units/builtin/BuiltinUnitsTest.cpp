// The built-in units as the rack sees them: listing, instantiation, rendering,
// buses, and the full state with its error handling.
#include <set>

#include "units/builtin/BuiltinFixture.h"

namespace tb::test {
namespace {

// Loops over one table of units, creating fresh instances for nearly every check so that no state
// leaks between cases. Tests that need sound go through Played, which prepares the unit, then
// attaches a generated input or sends a chord, depending on whether the unit has an input bus. Two
// renders are compared sample for sample where they must match. Calls that return an error are
// read as truthy for refusal and falsy for success.
struct UnitCase {
    const char* subtype;
    const char* name;
    FourCC type;
};

// The listing test requires the provider to offer exactly as many components as there are rows
// here, so a new unit needs a row, and the looping tests then cover it too.
const UnitCase unitCases[] = {
    {"syn1", "Tonebench: Synth", kind::instrument},
    {"dly1", "Tonebench: Delay", kind::effect},
    {"rvb1", "Tonebench: Reverb", kind::effect},
    {"flt1", "Tonebench: Filter", kind::effect},
    {"cmp1", "Tonebench: Compressor", kind::effect},
    {"gan1", "Tonebench: Gain", kind::effect},
};

// A unit with its input (effects) or a chord (the synth), ready to render.
struct Played {
    // Null when the subtype cannot be instantiated; tests that might meet this assert on it before
    // playing.
    std::shared_ptr<Unit> unit;
    TestInput input;

    // The unit must be prepared before the input or the notes arrive, and the input bus count
    // alone decides which of the two it gets.
    explicit Played(FourCC subtype) : unit(instantiateBuiltin(subtype)) {
        if (!unit) return;
        prepareUnit(*unit);
        if (unit->inputBusCount() > 0) {
            input.signal = [](int c, int64_t f) {
                // Two tones and a click every 100 ms, so every effect has something to do.
                double t = double(f) / testRate;
                // The upper tone differs by side, 1700 Hz on the left and 3300 Hz on the right, so
                // the channels are not copies of each other. The sum stays within 0.3 + 0.2 + 0.8
                // = 1.3.
                return float(0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * (c ? 3300 : 1700) * t) +
                             (f % 4800 == 0 ? 0.8 : 0.0));
            };
            input.attach(*unit);
        } else {
            for (uint8_t note : {48, 55, 60, 64}) unit->midiEvent(0x90, note, 100, 0);
        }
    }
    // Renders whole blocks of 256, so the result is rounded up: 48000 frames take 188 blocks and
    // give 48128, while 19200 is exactly 75 blocks. A second call carries on from where the first
    // stopped.
    Stereo play(uint32_t frames, bool hostBuffers = true) {
        Stereo out;
        for (uint32_t done = 0; done < frames; done += 256)
            out.append(render(*unit, 256, unit->inputBusCount() ? &input : nullptr, hostBuffers));
        return out;
    }
};

TEST(BuiltinUnits, ListedUnderTheirMakerWithDistinctPrintableCodes) {
    auto components = builtin::provider()->components();
    ASSERT_EQ(components.size(), std::size(unitCases));
    std::set<FourCC> subtypes;
    for (const auto& c : components) {
        EXPECT_EQ(c.description.maker, fourcc("Tnbc"));
        EXPECT_FALSE(quotedCode(c.description.subtype).empty());
        subtypes.insert(c.description.subtype);
    }
    // The set drops duplicates, so equal sizes mean that no two units share a subtype.
    EXPECT_EQ(subtypes.size(), components.size());
    Registry registry({builtin::provider()});
    for (const auto& u : unitCases) {
        // The type is left at 0, so the unit is found by subtype and maker, and its type is then
        // checked against the table.
        const Component* c = registry.findNext(nullptr, {0, code(u.subtype), fourcc("Tnbc")});
        ASSERT_NE(c, nullptr) << u.name;
        EXPECT_EQ(c->name, u.name);
        EXPECT_EQ(c->description.type, u.type);
    }
}

TEST(BuiltinUnits, InstantiateInProcessWithTheirBuses) {
    for (const auto& u : unitCases) {
        SCOPED_TRACE(u.name);
        auto unit = instantiateBuiltin(code(u.subtype));
        ASSERT_TRUE(unit);
        EXPECT_TRUE(unit->loadedInProcess());
        EXPECT_EQ(unit->outputBusCount(), 1u);
        const bool effect = u.type == kind::effect;
        EXPECT_EQ(unit->inputBusCount(), effect ? 1u : 0u);
        // Only registration is tested: nothing renders here, so the null context is never used.
        // The synth has no input bus and must refuse the callback.
        EXPECT_EQ(unit->setInputCallback(&TestInput::callback, nullptr),
                  effect ? status::ok : status::invalidProperty);
        EXPECT_FALSE(unit->parameters().empty());
        for (const auto& p : unit->parameters()) {
            EXPECT_FALSE(p.name.empty());
            EXPECT_LE(p.minimum, p.defaultValue);
            EXPECT_LE(p.defaultValue, p.maximum);
            // A new unit must report exactly its listed defaults before anything is set.
            EXPECT_EQ(unit->parameter(p.id), p.defaultValue);
        }
    }
}

TEST(BuiltinUnits, UnknownComponentFailsWithAnError) {
    Component stranger{{kind::effect, fourcc("zzzz"), fourcc("Tnbc")}, "Tonebench: Nothing", "tonebench.nothing", nullptr, {}};
    bool answered = false;
    // The reply has to come before instantiate returns, because the flag is read straight
    // afterwards.
    builtin::provider()->instantiate(stranger, {}, [&](std::shared_ptr<Unit> u, std::optional<Error> e) {
        answered = true;
        EXPECT_FALSE(u);
        // A failed ASSERT leaves only this lambda, which is enough to keep the next line from
        // reading an empty error.
        ASSERT_TRUE(e);
        EXPECT_NE(e->description.find("tonebench.nothing"), std::string::npos);
    });
    EXPECT_TRUE(answered);
}

TEST(BuiltinUnits, RenderFiniteAudibleOutputIntoHostOrOwnBuffers) {
    for (const auto& u : unitCases) {
        for (bool hostBuffers : {true, false}) {
            SCOPED_TRACE(std::string(u.name) + (hostBuffers ? " into host buffers" : " into its own buffers"));
            Played p(code(u.subtype));
            ASSERT_TRUE(p.unit);
            Stereo out = p.play(48000, hostBuffers);
            EXPECT_TRUE(allFinite(out));
            for (int c = 0; c < 2; ++c) {
                // Measured from frame 24000 on, so a unit that sounds at first and then falls
                // silent fails.
                EXPECT_GT(rms(out.channel(c), 24000), 0.01) << "channel " << c;
                EXPECT_LT(peak(out.channel(c)), 2.0f) << "channel " << c;
            }
        }
    }
}

TEST(BuiltinUnits, EffectsTakeInputHandedOverOrCopied) {
    for (const auto& u : unitCases) {
        if (u.type != kind::effect) continue;
        SCOPED_TRACE(u.name);
        // Each unit has its own input starting at the same frame, so the way the buffers are
        // passed is the only difference, and the outputs must be equal, not merely close.
        Played copied(code(u.subtype)), handed(code(u.subtype));
        handed.input.handOver = true;
        Stereo a = copied.play(9600), b = handed.play(9600);
        EXPECT_EQ(a.left, b.left);
        EXPECT_EQ(a.right, b.right);
    }
}

TEST(BuiltinUnits, RefuseWhatTheyCannotRender) {
    auto gain = instantiateBuiltin(fourcc("gan1"));
    ASSERT_TRUE(gain->setOutputFormat(0, testRate, 1));   // mono
    ASSERT_TRUE(gain->setOutputFormat(0, 0, 2));          // no rate
    ASSERT_TRUE(gain->setOutputFormat(1, testRate, 2));   // no such bus

    // Room for 4097 frames, so that the oversized request below is refused for its frame count and
    // not for short buffers.
    Stereo buffers(4097);
    BufferListStorage<2> list;
    for (int c = 0; c < 2; ++c) list.buffers[c] = {1, 4097 * 4, buffers.channel(c).data()};
    TimeStamp time;
    // The buffers are valid here; the render fails because the unit has not been prepared.
    EXPECT_EQ(gain->render(nullptr, time, 0, 256, list.list), status::uninitialized);

    prepareUnit(*gain);
    EXPECT_EQ(gain->render(nullptr, time, 0, 256, list.list), status::uninitialized)
        << "an effect without input";
    TestInput input;
    input.attach(*gain);
    EXPECT_EQ(gain->render(nullptr, time, 0, 256, list.list), status::ok);
    EXPECT_EQ(gain->render(nullptr, time, 1, 256, list.list), status::invalidElement);
    EXPECT_EQ(gain->render(nullptr, time, 0, 4097, list.list), status::tooManyFramesToProcess);
    // 256 frames of float need 1024 bytes, so 100 is too few, and one short buffer is enough to
    // refuse the render.
    list.buffers[1].bytes = 100;
    EXPECT_EQ(gain->render(nullptr, time, 0, 256, list.list), status::paramError);
    BufferListStorage<1> mono;
    EXPECT_EQ(gain->render(nullptr, time, 0, 256, mono.list), status::paramError);

    // The input's failure is the render's failure.
    ASSERT_EQ(gain->setInputCallback([](void*, RenderFlags*, const TimeStamp*, uint32_t, uint32_t,
                                        BufferList*) { return status::paramError; },
                                     nullptr),
              status::ok);
    // The full size must be restored first: a buffer still at 100 bytes would give the same
    // paramError and hide whether the callback's status came through.
    list.buffers[1].bytes = 4097 * 4;
    EXPECT_EQ(gain->render(nullptr, time, 0, 256, list.list), status::paramError);
}

// Jumping any parameter from one end of its range to the other, while sound plays,
// makes no step larger than the sound makes on its own before or after the change.
TEST(BuiltinUnits, EveryParameterJumpsWithoutAClick) {
    for (const auto& u : unitCases) {
        for (const auto& p : instantiateBuiltin(code(u.subtype))->parameters()) {
            for (bool upwards : {true, false}) {
                SCOPED_TRACE(std::string(u.name) + ": " + p.name + (upwards ? " up" : " down"));
                // A fresh unit for each parameter and direction, so that no earlier jump is still
                // settling.
                Played played(code(u.subtype));
                // Smooth sound, so that any step stands out: a sine, or triangle notes.
                played.input.signal = sine(220, 0.3f);
                // Shape is left alone when it is the parameter under test.
                if (p.name != "Shape" && !played.unit->inputBusCount()) setParam(*played.unit, "Shape", 2);
                played.unit->setParameter(p.id, upwards ? p.minimum : p.maximum);
                Stereo before = played.play(19200);
                played.unit->setParameter(p.id, upwards ? p.maximum : p.minimum);
                Stereo after = played.play(19200);
                // The yardstick is the larger of the two steady sounds, each taken from its second
                // half, after the controls have settled.
                const float steady = std::max(largestStep(before, 9600, 19200), largestStep(after, 9600, 19200));
                // Joined so that the step between the last frame before the change and the first
                // one after it is measured too.
                Stereo joined = before;
                joined.append(after);
                // The window runs from one block before the jump to 9600 frames after it. A 220 Hz
                // sine of 0.3 passed unchanged steps by at most about 0.0086, which would allow
                // about 0.014; the small constant keeps the bound above zero for near silence.
                EXPECT_LE(largestStep(joined, 19200 - 256, 19200 + 9600), 1.5f * steady + 1e-3f);
            }
        }
    }
}

// Every parameter somewhere between its bounds, different from its default.
void moveEveryParameter(Unit& unit) {
    // On a range of 0 to 100 this gives 37, or 61 if 37 happens to be the default. A restore that
    // did nothing would then show in every parameter.
    for (const auto& p : unit.parameters()) {
        float v = p.minimum + 0.37f * (p.maximum - p.minimum);
        if (v == p.defaultValue) v = p.minimum + 0.61f * (p.maximum - p.minimum);
        unit.setParameter(p.id, v);
    }
}

std::vector<float> parameterValues(const Unit& unit) {
    std::vector<float> values;
    // Kept in the order of parameters(), so two units of the same kind can be compared as whole
    // vectors.
    for (const auto& p : unit.parameters()) values.push_back(unit.parameter(p.id));
    return values;
}

TEST(BuiltinUnits, FullStateRoundTripsThroughAPropertyList) {
    for (const auto& u : unitCases) {
        SCOPED_TRACE(u.name);
        Played original(code(u.subtype));
        moveEveryParameter(*original.unit);
        PropertyDict state = original.unit->fullState();

        std::string error;
        // Goes through the binary form and back, so a value that does not survive serialization
        // shows up in the comparisons below.
        auto parsed = parsePropertyList(toBinaryPropertyList(state), error);
        ASSERT_TRUE(parsed) << error;
        ASSERT_TRUE(parsed->get<PropertyDict>());

        // Restored before initialization, as a load does.
        auto fresh = instantiateBuiltin(code(u.subtype));
        auto restoreError = fresh->setFullState(*parsed->get<PropertyDict>());
        ASSERT_FALSE(restoreError) << restoreError->description;
        EXPECT_EQ(parameterValues(*fresh), parameterValues(*original.unit));
        EXPECT_EQ(fresh->fullState(), state);

        Played restored(code(u.subtype));
        // This unit is already prepared, unlike the one above, so restoring is covered both before
        // and after initialization.
        ASSERT_FALSE(restored.unit->setFullState(state));
        // Prepared afresh so both start from the same moment with the same values.
        original.unit->uninitialize();
        prepareUnit(*original.unit);
        restored.unit->uninitialize();
        prepareUnit(*restored.unit);
        // Both synths get the same note after being prepared again, so they have something to play
        // from the same frame.
        if (!original.unit->inputBusCount())
            for (auto* p : {&original, &restored}) p->unit->midiEvent(0x90, 60, 100, 0);
        Stereo a = original.play(12000), b = restored.play(12000);
        EXPECT_EQ(a.left, b.left);
        EXPECT_EQ(a.right, b.right);
        // Two silent outputs would also be equal, so the sound itself is checked.
        EXPECT_GT(rms(a.left), 0.0);
    }
}

TEST(BuiltinUnits, WrongShapedStateIsRefusedAndChangesNothing) {
    auto delay = instantiateBuiltin(fourcc("dly1"));
    // Moved off the defaults so that a refused state that reset the unit would be noticed.
    moveEveryParameter(*delay);
    const auto before = parameterValues(*delay);
    PropertyDict numbers;
    // A valid value placed beside the bad one in the last two cases: it must not be applied
    // either.
    numbers["Mix"] = 10.0;
    PropertyDict textValue = numbers;
    textValue["Feedback"] = "loud";
    PropertyDict nanValue = numbers;
    nanValue["Feedback"] = std::nan("");

    struct Case {
        const char* what;
        PropertyDict state;
        const char* mentions;
    };
    const Case cases[] = {
        {"no parameters", {{"volume", 1.0}}, "\"parameters\""},
        {"parameters not a dictionary", {{"parameters", PropertyArray{1.0, 2.0}}}, "\"parameters\""},
        {"a value that is text", {{"parameters", textValue}}, "\"Feedback\""},
        {"a value that is not a number", {{"parameters", nanValue}}, "\"Feedback\""},
    };
    // All cases use the same unit in turn, so the saved values must hold after each refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto error = delay->setFullState(c.state);
        ASSERT_TRUE(error);
        // The message has to name the key at fault, and below that the unit, so a user can tell
        // which part of a saved state was bad.
        EXPECT_NE(error->description.find(c.mentions), std::string::npos) << error->description;
        EXPECT_NE(error->description.find("Tonebench: Delay"), std::string::npos) << error->description;
        EXPECT_EQ(parameterValues(*delay), before);
    }
}

TEST(BuiltinUnits, StateValuesClampAndUnknownNamesAreIgnored) {
    auto gain = instantiateBuiltin(fourcc("gan1"));
    PropertyDict values;
    values["Gain"] = 1000.0;
    // An integer is accepted where the other values are doubles, and clamps in the same way.
    values["Pan"] = int64_t(-500);
    // Infinity in a state clamps to the nearest bound, here 0, whereas NaN makes the whole state
    // fail.
    values["Width"] = -std::numeric_limits<double>::infinity();
    // Text under a known name would refuse the state; under an unknown one it must not.
    values["Sparkle"] = "ignored";
    ASSERT_FALSE(gain->setFullState({{"parameters", values}}));
    EXPECT_EQ(gain->parameter(parameterId(*gain, "Gain")), 24.0f);
    EXPECT_EQ(gain->parameter(parameterId(*gain, "Pan")), -100.0f);
    EXPECT_EQ(gain->parameter(parameterId(*gain, "Width")), 0.0f);

    // Parameters set directly clamp too, and non-finite values leave them alone.
    gain->setParameter(parameterId(*gain, "Gain"), -1000);
    EXPECT_EQ(gain->parameter(parameterId(*gain, "Gain")), -60.0f);
    gain->setParameter(parameterId(*gain, "Gain"), std::nanf(""));
    // Still -60 from the call before: NaN is dropped, neither clamped nor turned into the default.
    EXPECT_EQ(gain->parameter(parameterId(*gain, "Gain")), -60.0f);
}

}  // namespace
}  // namespace tb::test
