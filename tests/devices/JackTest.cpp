// The system device layer against a real JACK server: the test fixture's private
// jackd (dummy driver, 48000 Hz, 256 frames), found through JACK_DEFAULT_SERVER.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "BlockProbe.h"
#include "JackTestClient.h"
#include "Waiting.h"
#include "devices/Enumeration.h"
#include "engine/Render.h"
#include "platform/audio/jack/JackBackend.h"
#include "platform/audio/null/NullBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/audio/AudioThread.h"
#include "support/AllocationCounter.h"

namespace tb {
namespace {

using namespace platform::audio;
using testing::eventually;
using testing::JackTestClient;
using testing::renderedAtLeast;

std::optional<Device> findUid(const std::vector<Device>& devices, const std::string& uid) {
    for (const Device& d : devices)
        if (d.uid == uid) return d;
    return std::nullopt;
}

// A layer over JACK and Null Output, its JACK device and an engine on it.
struct Rig {
    std::unique_ptr<SystemDeviceLayer> layer;
    Device jack;
    std::unique_ptr<engine::Render> engine;
};

std::optional<Rig> jackRig(std::optional<std::string> server = std::nullopt) {
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(std::make_unique<JackBackend>(std::move(server)));
    backends.push_back(std::make_unique<NullBackend>());
    auto layer = std::make_unique<SystemDeviceLayer>(std::move(backends));
    auto jack = testing::scannedDevice(*layer, "jack:system");
    if (!jack) return std::nullopt;
    auto engine = engine::Render::create(*layer);
    if (!engine) return std::nullopt;
    return Rig{std::move(layer), *jack, std::move(engine)};
}

TEST(Jack, ScanListsTheServersPhysicalDeviceFirstAndChoosesItAsDefault) {
    auto layer = createSystemDeviceLayer();
    ASSERT_TRUE(testing::scannedDevice(*layer, "jack:system"));
    auto devices = scanDevices(*layer, {});
    ASSERT_TRUE(devices);
    auto jack = findUid(*devices, "jack:system");
    ASSERT_TRUE(jack);
    EXPECT_EQ(jack->name, "system (JACK)");
    EXPECT_EQ(jack->outputs, 2);
    EXPECT_EQ(jack->inputs, 2);
    EXPECT_EQ(jack->rate, 48000);
    EXPECT_EQ(jack->buffer, 256);
    EXPECT_TRUE(findUid(*devices, NullBackend::uid));
    auto chosen = chooseDefaultOutput(*layer, *devices);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->uid, "jack:system");

    // Ids stay with their device from scan to scan.
    auto again = scanDevices(*layer, {jack->id});
    ASSERT_TRUE(again);
    EXPECT_EQ(findUid(*again, "jack:system"), jack);
}

// The life cycle itself is tested over every backend in StreamLifeCycleTest.cpp.
TEST(Jack, StartConnectsThePhysicalPortsAndStopLetsThemGo) {
    auto rig = jackRig();
    ASSERT_TRUE(rig);
    auto& engine = rig->engine;
    ASSERT_EQ(engine->start(rig->jack.id, 0, rig->jack.rate), 0);

    JackTestClient probe;
    ASSERT_TRUE(probe.open());
    // The probe sees the server's connection graph once it has caught up.
    EXPECT_TRUE(eventually([&] {
        return probe.connected("Tonebench:out_1", "system:playback_1") &&
               probe.connected("Tonebench:out_2", "system:playback_2");
    }));
    ASSERT_TRUE(renderedAtLeast(*engine, 4096));

    engine->stop();
    EXPECT_TRUE(eventually([&] { return !probe.connected("Tonebench:out_1", "system:playback_1"); }));
    EXPECT_EQ(engine->dropouts(), 0u);
}

TEST(Jack, AnotherPairOfAWiderDeviceIsRefused) {
    auto rig = jackRig();
    ASSERT_TRUE(rig);
    EXPECT_EQ(rig->engine->start(rig->jack.id, 1, rig->jack.rate), platform::status::paramError);
    rig->engine->stop();
}

TEST(Jack, CapturedSignalReachesTheRingsAndTheOutputThroughATrack) {
    auto rig = jackRig();
    ASSERT_TRUE(rig);
    auto& engine = rig->engine;
    // Track 1 takes input channels 0 and 1.
    const std::array<int32_t, engine::captureChannels> map = {-1, -1, 0, 1, -1, -1, -1, -1};
    ASSERT_EQ(engine->input(rig->jack.id, 1.0, 768, map), 0);
    ASSERT_EQ(engine->start(rig->jack.id, 0, rig->jack.rate), 0);

    JackTestClient feeder;
    ASSERT_TRUE(feeder.open());
    EXPECT_TRUE(eventually([&] { return feeder.connected("Tonebench:in_1", "system:capture_1"); }));
    feeder.feed(0, 0.25f);
    feeder.feed(1, 0.5f);
    ASSERT_TRUE(feeder.connect(feeder.feedPort(0), "Tonebench:in_1"));
    ASSERT_TRUE(feeder.connect(feeder.feedPort(1), "Tonebench:in_2"));
    ASSERT_TRUE(feeder.connect("Tonebench:out_1", feeder.monitorPort(0)));
    ASSERT_TRUE(feeder.connect("Tonebench:out_2", feeder.monitorPort(1)));

    ASSERT_TRUE(eventually([&] { return feeder.heard(0) == 0.25f && feeder.heard(1) == 0.5f; }))
        << feeder.heard(0) << " " << feeder.heard(1);
    ASSERT_GE(test::AllocationCounter::threadsNamed(audioThreadName), 1);
    {
        // Capture and render cycles allocate nothing.
        test::AllocationCounter counter(test::AllocationCounter::named(audioThreadName));
        ASSERT_TRUE(renderedAtLeast(*engine, engine->rendered() + 4800));
        EXPECT_EQ(counter.count(), 0u) << counter.report();
    }
    const auto& rings = engine->graph().captureRings;
    const uint64_t last = (engine->inputFrames() - 1) & (engine::captureFrames - 1);
    EXPECT_EQ(rings[2][last], 0.25f);
    EXPECT_EQ(rings[3][last], 0.5f);
    EXPECT_GT(engine->consumed(), 0u);
    engine->stop();
}

// A client that owns physical ports, as a sound card's client does under PipeWire.
class PhysicalClient {
public:
    PhysicalClient(const char* name, int playback, int capture) {
        // Opening may fail for a moment while other test servers start on a busy
        // machine (they share the server registry): try again for a while.
        for (int attempt = 0; !client_ && attempt < 50; ++attempt) {
            if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            client_ = jack_client_open(name, JackNoStartServer, nullptr);
        }
        for (int i = 0; client_ && i < playback + capture; ++i) {
            const bool play = i < playback;
            const std::string port = (play ? "playback_" : "capture_") + std::to_string(play ? i + 1 : i - playback + 1);
            jack_port_register(client_, port.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                               (play ? JackPortIsInput : JackPortIsOutput) | JackPortIsPhysical, 0);
        }
        if (client_) jack_activate(client_);
    }
    ~PhysicalClient() { close(); }
    bool open() const { return client_ != nullptr; }
    void close() {
        if (client_) jack_client_close(client_);
        client_ = nullptr;
    }

private:
    jack_client_t* client_ = nullptr;
};

TEST(Jack, ClientsWithPhysicalPortsComeAndGoAsDevices) {
    auto rig = jackRig();
    ASSERT_TRUE(rig);
    PhysicalClient card("tonebench-card", 4, 1);
    ASSERT_TRUE(card.open());
    // Scanned again while the program's client cannot open for a moment, as when other
    // tests' servers start: such a scan lists no JACK device at all.
    auto found = testing::scannedDevice(*rig->layer, "jack:tonebench-card");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->outputs, 4);
    EXPECT_EQ(found->inputs, 1);
    EXPECT_EQ(found->name, "tonebench-card (JACK)");

    // The second pair of the card: channels 3 and 4.
    ASSERT_EQ(rig->engine->start(found->id, 2, found->rate), 0);
    JackTestClient probe;
    EXPECT_TRUE(eventually([&] {
        return probe.connected("Tonebench:out_1", "tonebench-card:playback_3") &&
               probe.connected("Tonebench:out_2", "tonebench-card:playback_4");
    }));
    rig->engine->stop();

    card.close();
    std::optional<std::vector<Device>> devices;
    ASSERT_TRUE(testing::eventually([&] {
        devices = scanDevices(*rig->layer, {});
        return devices && findUid(*devices, "jack:system");
    }));
    EXPECT_FALSE(findUid(*devices, "jack:tonebench-card"));
    EXPECT_NE(rig->engine->start(found->id, 2, found->rate), 0);
    rig->engine->stop();
}

// A server of the test's own, so that killing it leaves the shared one alone. Its name
// stays the same from run to run: the server registry only reclaims the entry a
// killed server left behind for a server of the same name.
class PrivateServer {
public:
    PrivateServer()
        : name_(std::string(std::getenv("JACK_DEFAULT_SERVER") ? std::getenv("JACK_DEFAULT_SERVER") : "tonebench") +
                "-dying"),
          pidfile_("/tmp/" + name_ + ".pid") {
        start();
    }
    bool start() {
        const char* script = std::getenv("TB_JACKD_SCRIPT");
        started_ = script && std::system(("bash " + std::string(script) + " start " + name_ + " " +
                                          pidfile_).c_str()) == 0;
        return started_;
    }
    ~PrivateServer() {
        if (const char* script = std::getenv("TB_JACKD_SCRIPT"))
            std::system(("bash " + std::string(script) + " stop " + pidfile_).c_str());
        std::remove((pidfile_ + ".log").c_str());
        // A killed server leaves its sockets and semaphores behind.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error))
            if (entry.path().filename().string().find(name_) != std::string::npos)
                std::filesystem::remove(entry.path(), error);
    }
    bool started() const { return started_; }
    const std::string& name() const { return name_; }
    void kill() {
        pid_t pid = 0;
        std::ifstream(pidfile_) >> pid;
        if (pid > 0) ::kill(pid, SIGKILL);
    }

private:
    std::string name_, pidfile_;
    bool started_ = false;
};

TEST(Jack, AServerThatDiesLosesItsDeviceAtTheNextScanWithoutACrash) {
    PrivateServer server;
    ASSERT_TRUE(server.started());
    auto rig = jackRig(server.name());
    ASSERT_TRUE(rig);
    auto& layer = rig->layer;
    auto& engine = rig->engine;
    const Device* jack = &rig->jack;
    const std::array<int32_t, engine::captureChannels> map = {0, 1, -1, -1, -1, -1, -1, -1};
    ASSERT_EQ(engine->input(jack->id, 1.0, 768, map), 0);
    ASSERT_EQ(engine->start(jack->id, 0, jack->rate), 0);
    ASSERT_TRUE(eventually([&] { return engine->rendered() > 0; }));

    server.kill();
    // The device leaves the list once libjack has noticed.
    ASSERT_TRUE(eventually([&] {
        auto now = scanDevices(*layer, {});
        return now && !findUid(*now, "jack:system");
    }));
    auto remaining = scanDevices(*layer, {});
    ASSERT_TRUE(remaining);
    EXPECT_TRUE(findUid(*remaining, NullBackend::uid));

    // A stop that waited for a cycle of the dead server would never return.
    auto stopping = std::async(std::launch::async, [&] {
        engine->stop();
        engine->stop();
    });
    if (stopping.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "stop() hangs once the server has died";
        std::_Exit(1);
    }
    EXPECT_NE(engine->start(jack->id, 0, jack->rate), 0);
    engine->stop();

    // A server that comes back brings the device back under the same id.
    ASSERT_TRUE(server.start());
    auto back = scanDevices(*layer, {});
    ASSERT_TRUE(back);
    EXPECT_EQ(findUid(*back, "jack:system"), *jack);
    ASSERT_EQ(engine->start(jack->id, 0, jack->rate), 0);
    EXPECT_TRUE(renderedAtLeast(*engine, 256));
    engine->stop();
}

TEST(Jack, BufferSizeWritesReachTheServerAndForeignRatesAreRefused) {
    auto rig = jackRig();
    ASSERT_TRUE(rig);
    auto& layer = rig->layer;
    const Device* jack = &rig->jack;
    const PropertyAddress buffer{selector::bufferSize, scope::global, 0};
    const PropertyAddress rate{selector::nominalRate, scope::global, 0};
    const uint32_t frames = 512;
    ASSERT_EQ(layer->setProperty(jack->id, buffer, 4, &frames), 0);
    ASSERT_TRUE(eventually([&] {
        auto now = scanDevices(*layer, {});
        return now && findUid(*now, "jack:system")->buffer == 512;
    }));
    const uint32_t back = 256;
    EXPECT_EQ(layer->setProperty(jack->id, buffer, 4, &back), 0);
    EXPECT_TRUE(eventually([&] { return readDevice(*layer, jack->id)->buffer == 256; }));

    const double same = 48000, other = 96000;
    EXPECT_EQ(layer->setProperty(jack->id, rate, 8, &same), 0);
    EXPECT_NE(layer->setProperty(jack->id, rate, 8, &other), 0);
    EXPECT_NE(layer->setProperty(jack->id, rate, 4, &same), 0);
}

}  // namespace
}  // namespace tb
