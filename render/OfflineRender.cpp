#include "render/OfflineRender.h"

#include <QCoreApplication>
#include <algorithm>
#include <cmath>
#include <vector>

#include "devices/Enumeration.h"
#include "engine/Render.h"
#include "platform/audio/offline/OfflineBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/files/WavWriter.h"
#include "platform/tasks/Spawn.h"
#include "rack/HostError.h"
#include "rack/Levels.h"
#include "rack/Rack.h"
#include "rack/Text.h"
#include "session/Session.h"

namespace tb::render {

namespace {

using platform::audio::OfflineBackend;

// Blocks between two looks at the rack (failed plug-ins) and at posted work.
constexpr uint32_t pollBlocks = 16;

[[noreturn]] void fail(const std::exception_ptr& error) { throw RenderFailure(describe(error).toStdString()); }

[[noreturn]] void fail(const QString& text) { throw RenderFailure(text.toStdString()); }

// The settings "Open…" applies, without the widgets: levels as the faders give them,
// tempo, and the tracks' test sequences, which start the transport at bar 1.
void applyMix(Rack& rack, const Session& session) {
    engine::Render& engine = *rack.engine;
    engine.setRun(0);
    engine.setTempo(session.tempo);
    bool sequencing = false;
    for (int32_t strip = 0; strip < engine::stripCount; ++strip) {
        const Level& level = session.levels[size_t(strip)];
        engine.level(faderGain(float(level.db), level.mute), float(level.pan), strip);
        if (strip < engine::masterStrip) {
            engine.sequence(level.sequence, strip);
            sequencing = sequencing || level.sequence;
        }
    }
    if (sequencing) engine.setRun(1);
}

std::string rackMessage(const Rack& rack) { return rack.message.toStdString(); }

}  // namespace

platform::Task<void> renderSession(Options options, platform::Registry& registry, Report report) {
    Session session;
    try {
        session = readSession(options.session);
    } catch (...) {
        fail(std::current_exception());
    }

    auto backend = std::make_unique<OfflineBackend>(options.rate, options.block);
    OfflineBackend& device = *backend;
    std::vector<std::unique_ptr<platform::audio::Backend>> backends;
    backends.push_back(std::move(backend));
    platform::audio::SystemDeviceLayer layer(std::move(backends));
    auto engine = engine::Render::create(layer);
    if (!engine) fail(QCoreApplication::translate("Mixer", "Insufficient memory for the audio mixer"));
    const std::shared_ptr<Rack> rack = Rack::create(std::move(engine), registry);

    const auto devices = scanDevices(layer, {});
    if (!devices || devices->empty()) fail(rackText("Select a stereo output"));
    rack->output = devices->front();
    rack->pair = 0;
    // Tracks monitoring an input get silence from it: a render has no sound card.

    // Every plug-in loads at once, as when a session opens; a failure stays with its slot.
    std::vector<platform::TaskHandle<std::shared_ptr<Slot>>> loads;
    for (const Insert& insert : session.units) loads.push_back(platform::spawn(rack->restoreSlot(insert, options.rate)));
    for (int32_t i = 0; i < int32_t(loads.size()); ++i) {
        std::shared_ptr<Slot> slot;
        try {
            slot = co_await loads[size_t(i)];
        } catch (...) {
            fail(std::current_exception());
        }
        if (slot->problem && slot->plugin)
            report.warning(slot->plugin->name + ": " + slot->problem->toStdString());
        rack->place(i, std::move(slot));
    }

    applyMix(*rack, session);
    rack->startEngine();
    if (!rack->running) fail(rack->message);

    std::string error;
    auto writer = platform::WavWriter::create(options.output, int(std::lround(options.rate)), error);
    if (!writer) fail(QString::fromStdString(error));

    const int64_t total = lengthInFrames(options, session.tempo);
    std::vector<float> left(platform::WavWriter::chunkFrames), right(platform::WavWriter::chunkFrames);
    uint32_t filled = 0, blocks = 0;
    const QString settled = rack->message;
    for (int64_t done = 0; done < total;) {
        const uint32_t n = uint32_t(std::min<int64_t>({options.block, total - done, int64_t(left.size() - filled)}));
        device.pull(left.data() + filled, right.data() + filled, n);
        filled += n;
        done += n;
        if (filled == left.size() || done == total) {
            if (!writer->write(left.data(), right.data(), filled, error)) fail(QString::fromStdString(error));
            filled = 0;
        }
        if (++blocks % pollBlocks == 0 || done == total) {
            // A plug-in that fails while rendering leaves the mix, as in the program.
            const QString before = rack->message;
            rack->poll();
            if (rack->message != before && rack->message != settled) report.warning(rackMessage(*rack));
            if (!rack->running) fail(rack->message);
            QCoreApplication::processEvents();
            report.progress(double(done) / double(total));
        }
    }
    rack->engine->stop();
    if (!writer->close(error)) fail(QString::fromStdString(error));
    rack->terminating = true;
    co_return;
}

}  // namespace tb::render
