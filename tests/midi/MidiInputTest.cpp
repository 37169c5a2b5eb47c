// The MIDI connection's main-thread path, as the sequencer takes it: messages handed
// over from a backend thread, the generation that drops those of an earlier
// connection, and the failures. The sequencer is absent on many machines, so a
// scripted backend stands in for it here.
#include <gtest/gtest.h>

#include <thread>

#include "engine/Render.h"
#include "midi/MidiInput.h"
#include "platform/audio/null/NullBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "support/EventLoop.h"

namespace tb::test {
namespace {

using platform::midi::Message;

// Sources 1-3; what it was asked is recorded, and the test sends from a thread of
// its own as a backend's reading thread would.
class ScriptedMidi : public platform::midi::Services {
public:
    platform::Status clientStatus = 0, portStatus = 0, connectStatus = 0;
    int clients = 0, ports = 0, disposed = 0;
    std::vector<std::pair<char, platform::midi::Endpoint>> calls;  // 'c'onnect, 'd'isconnect
    int64_t reference = 0;

    platform::Status createClient(const std::string& name, uint32_t& client) override {
        ++clients;
        client = 7;
        return name == "Tonebench" ? clientStatus : platform::status::paramError;
    }
    platform::Status createInputPort(uint32_t client, const std::string& name, platform::midi::Receive r,
                                     uint32_t& port) override {
        ++ports;
        receive = std::move(r);
        port = 9;
        return client == 7 && name == "Keys" ? portStatus : platform::status::paramError;
    }
    platform::Status connectSource(uint32_t, platform::midi::Endpoint s, int64_t ref) override {
        calls.push_back({'c', s});
        reference = ref;
        return connectStatus;
    }
    void disconnectSource(uint32_t, platform::midi::Endpoint s) override { calls.push_back({'d', s}); }
    void setReference(int64_t ref) override { reference = ref; }
    void disposeClient(uint32_t) override { ++disposed; }
    uint32_t sourceCount() override { return 3; }
    platform::midi::Endpoint source(uint32_t i) override { return i == 1 ? 0 : i + 1; }
    std::optional<std::string> displayName(platform::midi::Endpoint s) override {
        if (s == 3) return std::nullopt;
        return "Source " + std::to_string(s);
    }
    void deliverTo(platform::midi::Delivery) override {}

    // Hands messages over from another thread, stamped as the backend would now.
    void arrive(std::vector<Message> messages, std::optional<int64_t> stamp = std::nullopt) {
        std::thread([&, messages, r = stamp.value_or(reference)] { receive(messages, r); }).join();
    }
    platform::midi::Receive receive;
};

class MidiInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = engine::Render::create(layer);
        input = std::make_shared<midi::MidiInput>(services, *engine);
        input->handle = [this](uint8_t s, uint8_t a, uint8_t b) { handled.push_back({s, a, b}); };
    }
    platform::audio::SystemDeviceLayer layer{[] {
        std::vector<std::unique_ptr<platform::audio::Backend>> b;
        b.push_back(std::make_unique<platform::audio::NullBackend>());
        return b;
    }()};
    std::unique_ptr<engine::Render> engine;
    ScriptedMidi services;
    std::shared_ptr<midi::MidiInput> input;
    std::vector<Message> handled;
};

TEST_F(MidiInputTest, MessagesReachTheHandlerUnchangedOnTheMainThread) {
    ASSERT_EQ(input->connect(2), std::nullopt);
    EXPECT_EQ(input->source, 2u);
    EXPECT_EQ(services.reference, input->generation);
    EXPECT_EQ(engine->graph().inlet.generation.load(), input->generation);
    const std::vector<Message> sent{{0x9F, 60, 0}, {0xE3, 0x00, 0x40}, {0xC0, 5, 0}};
    services.arrive(sent);
    EXPECT_TRUE(handled.empty());  // posted, not called on the backend's thread
    ASSERT_TRUE(runUntil([&] { return handled.size() == 3; }));
    EXPECT_EQ(handled, sent);
    services.arrive({{0x90, 1, 1}}, 0);  // reference 0: ignored
    ASSERT_TRUE(deliverPosted());
    EXPECT_EQ(handled.size(), 3u);
}

TEST_F(MidiInputTest, SwitchingDropsWhatTheFirstSourceHadOnItsWay) {
    ASSERT_EQ(input->connect(2), std::nullopt);
    services.arrive({{0x90, 1, 1}});  // still on its way when the user switches
    ASSERT_EQ(input->connect(4), std::nullopt);
    services.arrive({{0x90, 2, 2}});
    ASSERT_TRUE(runUntil([&] { return !handled.empty(); }));
    ASSERT_TRUE(deliverPosted());
    EXPECT_EQ(handled, (std::vector<Message>{{0x90, 2, 2}}));
    using Call = std::pair<char, platform::midi::Endpoint>;
    EXPECT_EQ(services.calls, (std::vector<Call>{{'c', 2}, {'d', 2}, {'c', 4}}));
    EXPECT_EQ(services.clients, 1);  // client and port are made once
    EXPECT_EQ(services.ports, 1);

    // MIDI Off lets the source go, keeps client and port, and drops what is on its way.
    services.arrive({{0x90, 3, 3}});
    ASSERT_EQ(input->connect(0), std::nullopt);
    ASSERT_TRUE(deliverPosted());
    EXPECT_EQ(handled.size(), 1u);
    EXPECT_EQ(input->source, 0u);
    EXPECT_NE(input->client, 0u);
    EXPECT_NE(input->port, 0u);
    EXPECT_EQ(services.calls.back(), (Call{'d', 4}));
}

TEST_F(MidiInputTest, FailuresLeaveNoSourceAndSayWhy) {
    services.clientStatus = platform::status::badDevice;
    EXPECT_EQ(input->connect(2), QString("Cannot start MIDI"));
    EXPECT_EQ(input->client, 0u);
    services.clientStatus = 0;
    services.portStatus = platform::status::badDevice;
    EXPECT_EQ(input->connect(2), QString("Cannot create MIDI port"));
    EXPECT_EQ(input->port, 0u);
    services.portStatus = 0;
    services.connectStatus = platform::status::badDevice;
    EXPECT_EQ(input->connect(2), QString("MIDI source unavailable"));
    EXPECT_EQ(input->source, 0u);
    EXPECT_EQ(services.clients, 2);  // the failed client was tried again
}

TEST_F(MidiInputTest, TerminationDropsWhatIsOnItsWayAndDisposesAClientItMade) {
    input->terminate();
    EXPECT_EQ(services.disposed, 0);
    ASSERT_EQ(input->connect(2), std::nullopt);
    services.arrive({{0x90, 1, 1}});
    const int64_t generation = input->generation;
    input->terminate();
    EXPECT_EQ(services.disposed, 1);
    EXPECT_EQ(input->generation, generation + 1);
    EXPECT_EQ(engine->graph().inlet.generation.load(), generation + 1);
    ASSERT_TRUE(deliverPosted());
    EXPECT_TRUE(handled.empty());
}

TEST_F(MidiInputTest, TheMenusEntriesNameEverySourceOrNothing) {
    const auto entries = input->sources();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].source, 1u);
    EXPECT_EQ(entries[0].name, "Source 1");
    EXPECT_EQ(entries[1].source, 0u);  // unavailable
    EXPECT_EQ(entries[1].name, std::nullopt);
    EXPECT_EQ(entries[2].name, std::nullopt);  // its name cannot be read
}

}  // namespace
}  // namespace tb::test
