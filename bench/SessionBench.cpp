// Sessions: how close a restore of 19 slots comes to the slowest single load (the
// loads run at once), and how fast a session with about 60 MiB of plug-in state is
// saved and opened. Medians of several runs.
#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "platform/audio/MicrophoneAccess.h"
#include "platform/audio/scripted/ScriptedDeviceLayer.h"
#include "platform/tasks/Background.h"
#include "platform/tasks/Spawn.h"
#include "session/Restore.h"
#include "support/QuietDesk.h"

namespace {

using namespace tb;
using Clock = std::chrono::steady_clock;
constexpr int runs = 5;

// Takes its argument by value, so sorting leaves the caller's order alone. The list must not be
// empty; five runs give index 2, the third smallest, and an even count would give the upper of the
// two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// A unit that renders silence.
class Silent : public platform::Unit {
public:
    explicit Silent(bool instrument) : Unit(instrument ? 0 : 1, 1) {}
    // Writes `frames` zeros into each buffer that has memory and skips those whose data pointer is
    // null.
    platform::Status render(platform::RenderFlags*, const platform::TimeStamp&, uint32_t, uint32_t frames,
                            platform::BufferList& list) override {
        for (uint32_t b = 0; b < list.count; ++b)
            if (list.buffers[b].data) std::fill_n(static_cast<float*>(list.buffers[b].data), frames, 0.0f);
        return platform::status::ok;
    }
};

// Slot i's plug-in takes 30 + 7·i ms to instantiate, as plug-ins starting in their own
// processes do.

Plugin slotPlugin(int32_t slot) {
    // The session and the provider both build their entries here, so a saved slot matches a
    // registered component. Adding the slot number to the base subtype keeps the plug-ins
    // distinct.
    const bool instrument = engine::isInstrumentSlot(slot);
    return {instrument ? platform::kind::instrument : platform::kind::effect,
            platform::fourcc("Sl00") + uint32_t(slot), platform::fourcc("Bnch"), "Bench", "Slot " + std::to_string(slot)};
}
// Slot 0 takes 30 ms and slot 18 takes 156 ms. The time grows with the slot number, which is why
// restoreRatio() takes the last slot as the slowest.
std::chrono::milliseconds loadTime(int32_t slot) { return std::chrono::milliseconds(30 + 7 * slot); }

class SlowProvider : public platform::ComponentProvider {
public:
    std::vector<platform::Component> components() override {
        std::vector<platform::Component> all;
        for (int32_t i = 0; i < engine::slotCount; ++i) {
            const Plugin p = slotPlugin(i);
            // The identifier is the slot number in decimal, which instantiate() parses back; the
            // two must change together.
            all.push_back({{p.type, p.subtype, p.maker, 0, 0}, "Bench: " + p.name, std::to_string(i), this, {}});
        }
        return all;
    }
    void instantiate(const platform::Component& component, const platform::Hosting&,
                     platform::InstantiateCompletion completion) override {
        const int32_t slot = std::stoi(component.identifier);
        // Returns at once and calls the completion later from the new thread, so the waits of
        // several loads can overlap. Slot and completion are captured by copy because the
        // parameters are gone by then.
        std::thread([slot, completion] {
            std::this_thread::sleep_for(loadTime(slot));
            completion(std::make_shared<Silent>(engine::isInstrumentSlot(slot)), std::nullopt);
        }).detach();
    }
};

using test::QuietDesk;

// Polls the handle between rounds of event processing, so that whatever is queued for this thread
// is still delivered during the wait; simply blocking here would hold it up.
template <typename T>
void runToEnd(platform::TaskHandle<T>& handle) {
    while (!handle.done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

double restoreRatio() {
    platform::audio::ScriptedDeviceLayer layer;
    platform::audio::ScriptedDevice speakers;
    speakers.id = 10;
    speakers.uid = "spk";
    speakers.name = "Speakers";
    speakers.outputBuffers = {2};
    layer.add(speakers);
    platform::Registry registry{{std::make_shared<SlowProvider>()}};
    auto rack = Rack::create(engine::Render::create(layer), registry);
    // Id 10 and uid "spk" repeat the scripted device's, and the session below names the same uid
    // as its output.
    rack->selectOutput({10, "Speakers", 48000, 2, 0, 256, "spk"}, 0);
    QuietDesk desk;
    platform::audio::GrantedMicrophoneAccess microphone;
    Workbench bench{rack, desk, layer, microphone, platform::systemClock()};

    Session session;
    // Each state is a tiny dictionary, so the simulated load times dominate rather than the
    // decoding of state.
    for (int32_t i = 0; i < engine::slotCount; ++i)
        session.units.push_back({slotPlugin(i), platform::toBinaryPropertyList(platform::PropertyDict{{"i", i}}), false});
    session.levels.assign(5, Level{});
    session.output = "spk";
    session.sources.resize(4);

    std::vector<double> ratios;
    const double slowest = std::chrono::duration<double>(loadTime(engine::slotCount - 1)).count();
    for (int run = 0; run < runs; ++run) {
        const auto started = Clock::now();
        // The revision is read afresh for each run, and all runs restore into the same rack.
        auto handle = platform::spawn(restoreSession(bench, session, rack->revision));
        runToEnd(handle);
        handle.take();
        if (rack->message != "Session loaded") std::fprintf(stderr, "%s\n", rack->message.toUtf8().constData());
        ratios.push_back(seconds(started) / slowest);
    }
    rack.reset();
    return median(ratios);
}

void saveAndOpen() {
    Session session;
    // The fixed seed gives the same bytes on every launch, so figures can be compared.
    std::mt19937 random(7);
    int64_t stateBytes = 0;
    for (int32_t i = 0; i < engine::slotCount; ++i) {
        // Shares 45 MiB among the slots: with 19 of them, 2483469 bytes each.
        platform::Bytes blob(45 * 1024 * 1024 / engine::slotCount);
        for (auto& b : blob) b = uint8_t(random());
        auto state = platform::toBinaryPropertyList(platform::PropertyDict{{"data", std::move(blob)}});
        // The size has to be taken before the state is moved into the session on the next line.
        stateBytes += int64_t(state.size());
        session.units.push_back({slotPlugin(i), std::move(state), false});
    }
    session.levels.assign(5, Level{});
    session.output = "spk";
    session.sources.resize(4);

    QTemporaryDir dir;
    const std::string file = dir.filePath("Bench.json").toStdString();
    std::vector<double> saves, opens;
    for (int run = 0; run < runs; ++run) {
        auto started = Clock::now();
        writeSession(session, file);
        saves.push_back(seconds(started));
        started = Clock::now();
        // Reads the file written a moment ago, so its contents will normally still be in the
        // system's file cache.
        Session read = readSession(file);
        opens.push_back(seconds(started));
        if (read.units.size() != session.units.size()) std::fprintf(stderr, "read back wrong\n");
    }
    // Both speeds are based on the size of the file on disk, in units of 1000000 bytes, not on the
    // size of the states inside it.
    const double megabytes = double(std::filesystem::file_size(file)) / 1e6;
    std::printf("session file: %.1f MB (%.1f MB of state)\n", megabytes, double(stateBytes) / 1e6);
    std::printf("save: %.0f MB/s\n", megabytes / median(saves));
    std::printf("open: %.0f MB/s\n", megabytes / median(opens));
}

}  // namespace

int main(int argc, char** argv) {
    // The application object must exist before runToEnd() processes events.
    QCoreApplication app(argc, argv);
    std::printf("restore/slowest: %.3f\n", restoreRatio());
    saveAndOpen();
    // Background work is finished while the application object is still alive.
    platform::finishBackgroundWork();
    return 0;
}
