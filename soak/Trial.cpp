/*
 * Puts one unit through load, setup, rendering, a state round trip and unloading, telling the
 * caller of each stage before it begins and of each finding as it turns up. runTrial sets the
 * order: load waits for the unit, configure prepares it, and play drives it block by block while
 * sweep moves its parameters. One Input serves as both signal source and transport clock, and play
 * must move its position on before each render. A unit that ran in a helper process is then loaded
 * and played again in this process, for its heap calls alone.
 */
#include "soak/Trial.h"

#include <cmath>
#include <cstdio>
#include <future>
#include <vector>

#include "platform/files/Property.h"
#include "platform/units/isolated/IsolatedUnit.h"
#include "support/AllocationCounter.h"

namespace tb::soak {

namespace {

using namespace platform;

constexpr double rate = 48000;
constexpr uint32_t block = 512;
constexpr uint32_t seconds = 10;
constexpr uint32_t maxFrames = 4096;  // as the engine allows

// The effect input: a tone with a little noise on both channels.
struct Input {
    // Sized for the largest block up front, so feed allocates nothing and adds no heap calls to a
    // render that calls it.
    std::vector<float> left = std::vector<float>(maxFrames), right = std::vector<float>(maxFrames);
    uint32_t noise = 1;
    double sample = 0;  // the transport's position, for the plug-in's clock queries

    static Status feed(void* context, RenderFlags*, const TimeStamp* time, uint32_t, uint32_t frames,
                       BufferList* list) {
        auto* self = static_cast<Input*>(context);
        // Checked before any write: a longer request would run past the two vectors.
        if (list->count != 2 || frames > maxFrames) return status::paramError;
        for (uint32_t i = 0; i < frames; ++i) {
            // Time comes from the caller's stamp, so the tones run on without a jump from block to
            // block.
            double t = (time->sampleTime + i) / rate;
            self->noise = self->noise * 1664525u + 1013904223u;
            // The top 24 bits become a value from -0.5 up to just under 0.5. From the seed 1,
            // noise becomes 1015568748, the shift gives 3967065 and hiss is about -0.264. Scaled
            // by 0.02, it moves the tone by at most 0.01.
            float hiss = float(self->noise >> 8) / float(1 << 24) - 0.5f;
            self->left[i] = float(0.3 * std::sin(2 * M_PI * 220 * t)) + 0.02f * hiss;
            self->right[i] = float(0.3 * std::sin(2 * M_PI * 330 * t)) - 0.02f * hiss;
        }
        float* data[2] = {self->left.data(), self->right.data()};
        for (uint32_t c = 0; c < 2; ++c) {
            AudioBuffer& b = list->buffers[c];
            // A null pointer means the caller brought no memory, so it is lent these vectors,
            // which the next feed overwrites. Otherwise the samples are copied into the caller's
            // own buffer.
            if (!b.data) b.data = data[c];
            else std::copy(data[c], data[c] + frames, static_cast<float*>(b.data));
            b.bytes = frames * 4;
        }
        return status::ok;
    }
};

std::shared_ptr<Unit> load(Registry& registry, const Component& component, const Hosting& hosting,
                           std::string& error) {
    std::promise<std::pair<std::shared_ptr<Unit>, std::optional<Error>>> done;
    registry.instantiate(component.description, hosting,
                         [&](std::shared_ptr<Unit> unit, std::optional<Error> e) {
                             done.set_value({std::move(unit), std::move(e)});
                         });
    // Blocks until the callback has run, which also keeps the captured promise alive for it.
    auto [unit, problem] = done.get_future().get();
    if (problem) error = problem->description;
    else if (!unit) error = "no unit";
    return problem ? nullptr : unit;
}

// Returns the reason for failure, or nothing once the unit is ready to render. The callbacks hold
// input by address, so the position play writes there is the one they report.
std::optional<std::string> configure(Unit& unit, bool instrument, Input& input) {
    if (unit.outputBusCount() == 0) return "no stereo output";
    if (!instrument) {
        if (unit.inputBusCount() == 0) return "no effect input";
        if (auto e = unit.setInputFormat(0, rate, 2)) return e->description;
        if (unit.setInputCallback(&Input::feed, &input) != status::ok) return "input refused";
    }
    if (auto e = unit.setOutputFormat(0, rate, 2)) return e->description;
    unit.setMaximumFramesToRender(maxFrames);
    unit.setMusicalContextQuery([&input](double* tempo, double* num, long* den, double* beat, long*,
                                         double* downbeat) {
        if (tempo) *tempo = 120;
        if (num) *num = 4;
        if (den) *den = 4;
        // 120 beats a minute is two a second: sample 120000 is 2.5 s, so beat 5, and the bar of
        // four it falls in began at beat 4.
        if (beat) *beat = input.sample / rate * 2;
        if (downbeat) *downbeat = std::floor(input.sample / rate * 2 / 4) * 4;
        return true;
    });
    unit.setTransportStateQuery([&input](uint32_t* flags, double* s, double*, double*) {
        if (flags) *flags = transport::moving;
        if (s) *s = input.sample;
        return true;
    });
    // Comes last, so that formats, frame limit and callbacks are in place when the unit
    // initializes.
    Status s = unit.initialize();
    if (s != status::ok) return "initialize failed (" + std::to_string(s) + ")";
    return std::nullopt;
}

// Sweeps each parameter over its range once in the ten seconds, one after another.
void sweep(Unit& unit, const std::vector<Parameter>& parameters, uint64_t frame) {
    if (parameters.empty()) return;
    // With four parameters each gets 120000 frames. Frame 120320 falls to the second at phase
    // 0.0027.
    double span = double(seconds) * rate / double(parameters.size());
    size_t which = std::min(parameters.size() - 1, size_t(double(frame) / span));
    double phase = std::fmod(double(frame), span) / span;
    const Parameter& p = parameters[which];
    unit.setParameter(p.id, float(p.minimum + (p.maximum - p.minimum) * phase));
    // True in the first block of a new span, where the parameter just swept goes back to its
    // default.
    if (which > 0 && phase < double(block) / span) {
        const Parameter& before = parameters[which - 1];
        unit.setParameter(before.id, before.defaultValue);
    }
}


struct Played {
    Status failed = status::ok;
    uint64_t frames = 0;  // rendered before a failure
    uint64_t nonFinite = 0;
    uint64_t heapCalls = 0;  // of this thread, during the renders
};

// Renders `length` frames with notes, input and the parameter sweep.
Played play(Unit& unit, Input& input, uint64_t length) {
    Played played;
    std::vector<Parameter> parameters = unit.parameters();
    // 480000 is not a multiple of 512, so a full run takes 938 blocks and renders 480256 frames.
    for (uint64_t frame = 0; frame < length; frame += block) {
        // Frame moves in steps of 512, so this holds at 0, 192000 and 384000, giving notes 48, 52
        // and 56. The release comes 19968 frames later, where the same division still yields the
        // same note.
        if (frame % 24000 == 0) unit.midiEvent(0x90, uint8_t(48 + (frame / 24000) * 5 % 36), 100, 0);
        if (frame % 24000 == 19968) unit.midiEvent(0x80, uint8_t(48 + (frame / 24000) * 5 % 36), 0, 0);
        sweep(unit, parameters, frame);
        input.sample = double(frame);
        BufferListStorage<2> out;
        // Null data leaves it to the unit to supply the output memory, which the sample check
        // below reads.
        for (auto& b : out.buffers) b = {1, block * 4, nullptr};
        RenderFlags flags = 0;
        Status s;
        {
            // Scoped tightly around render, so that the sweep, the notes and the sample check are
            // not counted.
            test::AllocationCounter counter(test::AllocationCounter::thisThread());
            s = unit.render(&flags, TimeStamp{double(frame), 0, 1}, 0, block, out.list);
            played.heapCalls += counter.count();
        }
        if (s != status::ok) {
            played.failed = s;
            break;
        }
        played.frames = frame + block;
        for (auto& b : out.buffers)
            for (uint32_t i = 0; i < block; ++i)
                if (!std::isfinite(static_cast<const float*>(b.data)[i])) ++played.nonFinite;
    }
    // Controller 123 is MIDI's all notes off; it is sent after a failed render too.
    unit.midiEvent(0xB0, 123, 0, 0);
    return played;
}

std::string at(uint64_t frames) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", double(frames) / rate);
    return text;
}

}  // namespace

void runTrial(Registry& registry, const Component& component, const TrialReport& report) {
    bool instrument = component.description.type == kind::instrument;
    report.stage("load");
    std::string error;
    std::shared_ptr<Unit> unit = load(registry, component, Hosting{true, nullptr}, error);
    if (!unit) return report.finding("fails to load", error);
    Input input;
    report.stage("initialize");
    if (auto problem = configure(*unit, instrument, input))
        return report.finding("fails to load", *problem);
    // Null when the unit is not an isolated one, which skips the helper checks and the second run.
    auto* isolatedUnit = dynamic_cast<isolated::IsolatedUnit*>(unit.get());
    // Not in real time: a slow plug-in is not a hung one.
    if (isolatedUnit) isolatedUnit->setDeadlineShare(50);

    report.stage("render");
    Played played = play(*unit, input, uint64_t(seconds * rate));
    if (played.failed == status::instanceInvalidated && isolatedUnit) {
        // A helper still alive has stopped answering; one that is gone has crashed. Either way the
        // state and unload stages are skipped.
        return report.finding(isolatedUnit->helperAlive() ? "hung" : "crashed",
                              "its helper, during render at " + at(played.frames));
    }
    if (played.failed) report.finding("fails to load", "render failed (" + std::to_string(played.failed) + ")");
    if (played.nonFinite) report.finding("non-finite output", std::to_string(played.nonFinite) + " samples");

    report.stage("state");
    std::string parseError;
    // Goes through the serialized form, so the unit gets back only what survives being written and
    // parsed.
    auto stored = parsePropertyList(toBinaryPropertyList(unit->fullState()), parseError);
    const auto* dictionary = stored ? stored->get<PropertyDict>() : nullptr;
    if (!dictionary) {
        report.finding("state fails", parseError.empty() ? "not a dictionary" : parseError);
    } else if (auto problem = unit->setFullState(*dictionary)) {
        report.finding("state fails", problem->description);
    }
    report.stage("unload");
    // Asked before the reset, since the pointer may dangle afterwards; from then on it is only
    // tested for null.
    bool crashedOnUnload = isolatedUnit && !isolatedUnit->helperAlive();
    unit.reset();
    if (crashedOnUnload) return report.finding("crashed", "its helper, before unload");
    if (!isolatedUnit) return;

    // The helper's heap calls are out of sight: count them on the same run in process.
    report.stage("allocation check in process");
    unit = load(registry, component, Hosting{}, error);
    // A failure here is no finding, as the first run has already passed both steps.
    if (!unit || configure(*unit, instrument, input)) return;
    played = play(*unit, input, uint64_t(seconds * rate));
    if (played.heapCalls) report.finding("allocates in run", std::to_string(played.heapCalls) + " heap calls");
    report.stage("unload in process");
    unit.reset();
}

}  // namespace tb::soak
