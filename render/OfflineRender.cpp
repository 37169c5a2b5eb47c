#include "render/OfflineRender.h"

#include <QCoreApplication>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "devices/Enumeration.h"
#include "engine/Render.h"
#include "platform/audio/offline/OfflineBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/files/WavWriter.h"
#include "render/ChunkWriter.h"
#include "platform/tasks/Spawn.h"
#include "rack/HostError.h"
#include "rack/Levels.h"
#include "rack/Rack.h"
#include "rack/Text.h"
#include "session/Restore.h"
#include "session/Session.h"

namespace tb::render {

namespace {

using platform::audio::OfflineBackend;

// Blocks between two looks at the rack (failed plug-ins) and at posted work.
constexpr uint32_t pollBlocks = 16;

[[noreturn]] void fail(const std::exception_ptr& error) { throw RenderFailure(describe(error).toStdString()); }

[[noreturn]] void fail(const QString& text) { throw RenderFailure(text.toStdString()); }

// What the strips and the piano would show: a render has no widgets, so the restore's
// apply step lands here and the levels go to the engine as the faders would send them.
class RenderDesk : public Desk {
public:
    explicit RenderDesk(engine::Render& engine) : engine_(engine) {}
    Level level(int32_t strip) const override { return levels_[size_t(strip)]; }
    Piano piano() const override { return piano_; }
    void closePicker() override {}
    void panic() override {
        for (int32_t track = 0; track < engine::masterStrip; ++track) engine_.sequence(false, track);
    }
    void setPiano(const Piano& piano) override { piano_ = piano; }
    void showTempo(double) override {}
    void showLevel(int32_t strip, const Level& level) override { levels_[size_t(strip)] = level; }
    void applyLevel(int32_t strip) override {
        const Level& l = levels_[size_t(strip)];
        engine_.level(faderGain(float(l.db), l.mute), float(l.pan), strip);
    }
    void refresh() override {}

private:
    engine::Render& engine_;
    std::array<Level, engine::stripCount> levels_{};
    Piano piano_;
};

// The render's file until it is whole, named after the output and hidden beside it;
// removed unless kept.
struct PartialFile {
    explicit PartialFile(const std::string& output)
        : output(output),
          path((std::filesystem::path(output).parent_path() /
                ("." + std::filesystem::path(output).filename().string() + ".partial"))
                   .string()) {}
    ~PartialFile() {
        std::error_code ignored;
        if (!kept) std::filesystem::remove(path, ignored);
    }
    // Puts the whole file in the output's place.
    bool keep(std::string& error) {
        if (std::rename(path.c_str(), output.c_str()) != 0) {
            error = "Cannot write " + quoted(output) + ": " + std::system_category().message(errno);
            return false;
        }
        kept = true;
        return true;
    }
    // A failure's text naming the output, not the file beside it.
    QString told(std::string error) const {
        const std::string hidden = quoted(path);
        if (const size_t at = error.find(hidden); at != std::string::npos)
            error.replace(at, hidden.size(), quoted(output));
        return QString::fromStdString(error);
    }
    static std::string quoted(const std::string& file) {
        return "“" + std::filesystem::path(file).filename().string() + "”";
    }

    std::string output, path;
    bool kept = false;
};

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
    // Plug-ins that can tell may take their time, and prepare for it: nobody listens
    // in real time.
    engine->setOffline(true);
    // Nobody listens while a render runs, so the tracks may render side by side and the
    // render thread wait for them.
    engine->setTrackThreads(renderThreads(options));
    const std::shared_ptr<Rack> rack = Rack::create(std::move(engine), registry);
    rack->isolation = storedIsolation();  // the plug-ins run as they do in the program

    const auto devices = scanDevices(layer, {});
    if (!devices || devices->empty()) fail(rackText("Select a stereo output"));
    const Device output = devices->front();
    rack->output = output;

    // The plug-ins load and the session is applied by the code "Open…" runs, on the
    // Offline Render device instead of the session's own: a render plays to no device,
    // and tracks monitoring an input get silence from it.
    RenderDesk desk(*rack->engine);
    Workbench bench{rack, desk, layer, platform::audio::systemMicrophoneAccess(), platform::systemClock()};
    try {
        auto slots = co_await loadSessionSlots(bench, session, output, rack->revision, rack->output);
        co_await applySession(bench, session, std::move(slots), output, std::nullopt, rack->revision,
                              rack->output);
    } catch (...) {
        fail(std::current_exception());
    }
    for (const auto& slot : rack->slots) {
        if (slot->problem && slot->plugin) report.warning(slot->plugin->name + ": " + slot->problem->toStdString());
        if (slot->stateRefused && slot->plugin) report.warning(refusedStateText(*slot->plugin).toStdString());
    }
    if (!rack->running) fail(rack->message);
    // Test sequences that are on play from bar 1.
    const bool sequencing = std::any_of(session.levels.begin(), session.levels.begin() + engine::masterStrip,
                                        [](const Level& l) { return l.sequence; });
    if (sequencing) rack->engine->setRun(1);

    // The render goes to a file beside the output, which replaces the output only once
    // it is whole: a render that fails part-way leaves an earlier file as it was.
    PartialFile partial(options.output);
    std::string error;
    auto file = platform::WavWriter::create(partial.path, int(std::lround(options.rate)), error);
    if (!file) fail(partial.told(error));
    ChunkWriter writer(std::move(file));

    const int64_t total = lengthInFrames(options, session.tempo);
    uint32_t filled = 0, blocks = 0;
    const QString settled = rack->message;
    // A block ends where the render or the writer's chunk does; each is said ahead, so
    // that the tracks of the next can render while the master of this one mixes.
    auto blockAt = [&](int64_t done, uint32_t filled) {
        return uint32_t(std::min<int64_t>({options.block, total - done, int64_t(ChunkWriter::chunkFrames - filled)}));
    };
    for (int64_t done = 0; done < total;) {
        const uint32_t n = blockAt(done, filled);
        const uint32_t filledAfter = filled + n == ChunkWriter::chunkFrames ? 0 : filled + n;
        rack->engine->announceNext(done + n < total ? blockAt(done + n, filledAfter) : 0);
        device.pull(writer.left() + filled, writer.right() + filled, n);
        filled += n;
        done += n;
        if (filled == ChunkWriter::chunkFrames || done == total) {
            if (!writer.submit(filled, error)) fail(partial.told(error));
            filled = 0;
        }
        if (++blocks % pollBlocks == 0 || done == total) {
            // A plug-in that fails while rendering leaves the mix, as in the program.
            const QString before = rack->message;
            rack->poll();
            if (rack->message != before && rack->message != settled) report.warning(rack->message.toStdString());
            if (!rack->running) fail(rack->message);
            QCoreApplication::processEvents();
            report.progress(double(done) / double(total));
        }
    }
    rack->engine->stop();
    rack->engine->setTrackThreads(1);  // no helper left spinning while the rest is torn down
    if (!writer.close(error) || !partial.keep(error)) fail(partial.told(error));
    rack->terminating = true;
    co_return;
}

}  // namespace tb::render
