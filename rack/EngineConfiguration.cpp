// Starting the engine for the rack's devices, switching the output, and the periodic
// check that reports dropouts and takes out failed plug-ins.
#include <algorithm>
#include <cmath>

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

CaptureParameters captureParameters(const Device& input, const Device& output,
                                    const std::array<std::optional<Source>, 4>& sources) {
    CaptureParameters p;
    p.ratio = input.rate / output.rate;
    const double need = std::ceil(p.ratio * double(output.buffer));
    double target = std::min(3 * std::max({need, double(input.buffer), 64.0}), deepestTarget);
    if (!std::isfinite(target)) target = deepestTarget;
    p.need = std::isfinite(need) ? uint32_t(std::clamp(need, 0.0, 4294967295.0)) : UINT32_MAX;
    p.target = uint32_t(target);
    for (size_t t = 0; t < sources.size(); ++t) {
        p.map[2 * t] = sources[t] ? sources[t]->left : -1;
        p.map[2 * t + 1] = sources[t] ? sources[t]->right : -1;
    }
    p.usable = p.ratio > 0 && input.buffer > 0 && double(input.buffer) + target <= ringFrames &&
               p.ratio * double(output.buffer) + 2 <= target;
    return p;
}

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
    for (int32_t i = 0; i < engine::slotCount; ++i) {
        const std::shared_ptr<Slot> slot = slots[i];
        if (!slot->instance) continue;
        platform::Status code;
        if (slot->disconnected) {
            engine->stop();
            code = platform::status::instanceInvalidated;
        } else {
            code = engine->failure(i);
            if (code == platform::status::ok) continue;
            engine->stop();
        }
        const QString name = slotName(*slot);  // before the unload forgets the plug-in
        engine->install(nullptr, i);
        revision += 1;
        slot->unload();
        message = fill(rackText("%@ disconnected (%d) · Retry"), {name, QString::number(code)});
        startEngine();
    }
}

}  // namespace tb
