// Starting the engine for the rack's devices, switching the output, and the periodic
// check that reports dropouts and takes out failed plug-ins.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "rack/HostError.h"
#include "rack/Rack.h"
#include "rack/Text.h"

namespace tb {

namespace {

QString slotName(const Slot& slot) {
    return slot.plugin ? QString::fromStdString(slot.plugin->name) : rackText("AU");
}

constexpr double ringFrames = engine::captureFrames;
constexpr double deepestTarget = 49152;  // three quarters of a capture ring
}  // namespace

// Sizes the capture buffering for a pair of devices. With input at 44100 Hz and output at 48000
// Hz, both at 512 frames, ratio is 0.91875, need is ceil(470.4) = 471 and target is 3 * 512 =
// 1536; 512 + 1536 fits the ring and 472.4 is within target, so the result is usable.
CaptureParameters captureParameters(const Device& input, const Device& output,
                                    const std::array<std::optional<Source>, 4>& sources) {
    CaptureParameters p;
    p.ratio = input.rate / output.rate;
    const double need = std::ceil(p.ratio * double(output.buffer));
    double target = std::min(3 * std::max({need, double(input.buffer), 64.0}), deepestTarget);
    // A NaN ratio, as from 0 / 0, passes through max and min and is replaced here, because casting
    // NaN to an integer is undefined. usable still ends up false, since NaN > 0 fails.
    if (!std::isfinite(target)) target = deepestTarget;
    p.need = std::isfinite(need) ? uint32_t(std::clamp(need, 0.0, 4294967295.0)) : UINT32_MAX;
    p.target = uint32_t(target);
    for (size_t t = 0; t < sources.size(); ++t) {
        // Track t takes entries 2t and 2t + 1, so track 1 sits at 2 and 3; -1 marks a track
        // without a source.
        p.map[2 * t] = sources[t] ? sources[t]->left : -1;
        p.map[2 * t + 1] = sources[t] ? sources[t]->right : -1;
    }
    // One input buffer on top of the target has to fit the ring, and one output block's worth plus
    // two frames has to fit the target. An input buffer of 20000 frames gives a capped target of
    // 49152, and the sum of 69152 exceeds the ring's 65536.
    p.usable = p.ratio > 0 && input.buffer > 0 && double(input.buffer) + target <= ringFrames &&
               p.ratio * double(output.buffer) + 2 <= target;
    return p;
}

uint32_t trackThreadsForPlaying() {
    // An unset or empty variable falls through to the hardware count; text that isn't a number
    // reads as 0 and is clamped to 1.
    if (const char* asked = std::getenv("TONEBENCH_TRACK_THREADS"); asked && *asked)
        return uint32_t(std::clamp(std::atoi(asked), 1, int(engine::masterStrip)));
    // hardware_concurrency returns 0 when the count is unknown, which the lower bound turns into
    // 1.
    return std::clamp(std::thread::hardware_concurrency(), 1u, uint32_t(engine::masterStrip));
}

// Callers set their status text first; it survives unless a problem found here replaces it.
// Trouble with the input only leaves a message, and the output is started all the same.
void Rack::startEngine() {
    if (terminating) return;
    running = false;
    if (configuring) return changed();
    if (!output) {
        message = rackText("Select a stereo output");
        return changed();
    }
    if (output->buffer < 1 || output->buffer > int64_t(engine::maxFrames)) {
        message = rackText("Set the output buffer to 1–4096 frames in Audio Setup");
        return changed();
    }
    const bool monitored = std::any_of(sources.begin(), sources.end(), [](auto& s) { return bool(s); });
    if (input && monitored) {
        const CaptureParameters p = captureParameters(*input, *output, sources);
        if (p.usable) {
            const platform::Status s = engine->input(input->id, p.ratio, p.target, p.map);
            reportedDrops = 0;
            if (s != platform::status::ok)
                message = fill(rackText("Input unavailable (%d)"), {QString::number(s)});
        } else {
            message = rackText("Input buffer or rate ratio unsupported · reduce buffer in Audio Setup");
        }
    }
    const platform::Status s = engine->start(output->id, uint32_t(pair), output->rate);
    running = s == platform::status::ok;
    if (!running) {
        engine->stop();
        message = fill(rackText("Output error %d"), {QString::number(s)});
    }
    changed();
}

void Rack::selectOutput(const Device& device, int32_t newPair) {
    if (terminating) return;
    revision += 1;
    engine->stop();
    // Compared before output is overwritten. Having had no output counts as a new rate, so units
    // loaded without one get their buses set up and are installed below.
    const bool sameRate = output && output->rate == device.rate;
    // A recording is tied to the rate it started with.
    if (!sameRate && recording) stopRecording();
    output = device;
    pair = newPair;
    message = QString::fromStdString(device.name) + " · " + QString::number(device.rate, 'f', 0) + " Hz";
    if (!sameRate) {
        for (int32_t i = 0; i < engine::slotCount; ++i) {
            const auto& slot = slots[i];
            if (!slot->instance || !slot->plugin) continue;
            // The engine lets go of the unit before its formats change. A unit that can't take the
            // new rate is unloaded, and the loop carries on with the others.
            engine->install(nullptr, i);
            try {
                configureBuses(*slot->instance, device.rate, *slot->plugin);
            } catch (...) {
                slot->unload();
                message = describe(std::current_exception());
                continue;
            }
            engine->install(slot->instance.get(), i);
        }
    }
    startEngine();
}

void Rack::poll() {
    if (terminating) return;
    if (const uint32_t drops = engine->dropouts(); reportedDrops < drops) {
        reportedDrops = drops;
        message = fill(rackText("Input dropouts: %u"), {QString::number(drops)});
        changed();
    }
    // The tap switches itself off when its ring overflows or the recorder's write fails.
    if (recording && !engine->recording()) {
        stopRecording();
        changed();
    }
    // Blocks an isolated plug-in was too slow for, reported like input dropouts; a
    // failure below says more and has the last word.
    for (const std::shared_ptr<Slot>& slot : slots) {
        if (!slot->instance) continue;
        if (const uint64_t misses = slot->instance->missedBlocks(); misses > slot->reportedMisses) {
            slot->reportedMisses = misses;
            message = fill(rackText("%@ missed %u blocks"), {slotName(*slot), QString::number(misses)});
            changed();
        }
    }
    // Comes before takeHostRequests, so a unit that has failed is taken out before its requests
    // would be looked at.
    takeOutFailures();
    takeHostRequests();
}

void Rack::takeOutFailures() {
    // Units that share a helper fail together: every one of them leaves the mix, and
    // the status line names the one that was at work when the helper failed.
    struct Failure {
        int32_t index;
        QString name;  // taken before the unload forgets the plug-in
        platform::Status code;
        bool blamed;
        bool hung;
    };
    std::vector<Failure> failures;
    std::vector<platform::ChainRenderer*> gone;  // helpers that ended
    auto status = [&](const Slot& slot, int32_t i) {
        return slot.disconnected ? platform::status::instanceInvalidated : engine->failure(i);
    };
    // Ended helpers are collected in a pass of their own, because a lower slot may not show the
    // failure yet: if slots 0 and 1 share a helper and only slot 1 reports invalidation, the next
    // pass still takes out both.
    for (int32_t i = 0; i < engine::slotCount; ++i) {
        const Slot& slot = *slots[size_t(i)];
        if (slot.instance && status(slot, i) == platform::status::instanceInvalidated)
            if (platform::ChainRenderer* helper = slot.instance->chainRenderer()) gone.push_back(helper);
    }
    for (int32_t i = 0; i < engine::slotCount; ++i) {
        const Slot& slot = *slots[size_t(i)];
        if (!slot.instance) continue;
        platform::Status code = status(slot, i);
        // Its helper's end may not have reached every unit in it yet.
        if (std::find(gone.begin(), gone.end(), slot.instance->chainRenderer()) != gone.end())
            code = platform::status::instanceInvalidated;
        if (code != platform::status::ok)
            failures.push_back({i, slotName(slot), code, slot.instance->causedFailure(), slot.instance->hung()});
    }
    if (failures.empty()) return;
    // One stop and one restart cover the whole batch, and the engine drops each pointer before the
    // slot unloads its unit.
    engine->stop();
    for (const Failure& f : failures) {
        engine->install(nullptr, f.index);
        slots[size_t(f.index)]->unload();
    }
    revision += 1;
    const auto blamed = std::find_if(failures.begin(), failures.end(), [](const Failure& f) { return f.blamed; });
    const Failure& named = blamed != failures.end() ? *blamed : failures.front();
    message = fill(named.hung ? rackText("%@ stopped responding (%d) · Retry") : rackText("%@ disconnected (%d) · Retry"),
                   {named.name, QString::number(named.code)});
    startEngine();
}

}  // namespace tb
