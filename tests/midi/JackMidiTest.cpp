// MIDI through the program's JACK client against the fixture's private jackd: notes
// sent into Tonebench:Keys play on their own frames in the same cycle; sources come,
// go and switch; the generation drops what belongs to an earlier connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "JackNotes.h"
#include "devices/Enumeration.h"
#include "devices/Waiting.h"
#include "engine/Render.h"
#include "midi/MidiInput.h"
#include "platform/audio/jack/JackBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/midi/system/SystemMidi.h"

namespace tb::test {
namespace {

using testing::eventually;

class JackMidi : public ::testing::Test {
protected:
    void SetUp() override {
        layer = platform::audio::createSystemDeviceLayer(&jack);
        auto devices = scanDevices(*layer, {});
        ASSERT_TRUE(devices);
        std::optional<Device> system;
        for (const Device& d : *devices)
            if (d.uid == "jack:system") system = d;
        ASSERT_TRUE(system);
        midi = std::make_unique<platform::midi::SystemMidi>(*jack);
        engine = engine::Render::create(*layer);
        ASSERT_TRUE(engine);
        engine->install(&click, 0);
        midi->deliverTo(engine->midiDelivery());
        input = std::make_shared<midi::MidiInput>(*midi, *engine);
        ASSERT_EQ(engine->start(system->id, 0, system->rate), 0);
        ASSERT_TRUE(listener.open());
        ASSERT_TRUE(listener.listen("Tonebench:out_1"));
    }
    void TearDown() override {
        if (engine) engine->stop();
        if (midi) midi->deliverTo({});
    }

    // The menu's endpoint for a JACK port, looked up as the menu does.
    platform::midi::Endpoint endpoint(const std::string& port) {
        for (const auto& entry : input->sources())
            if (entry.name == port) return entry.source;
        return 0;
    }

    // Plays `notes` notes from `sender`; the frames of the clicks heard, checked
    // against those sent: exactly the same, or where the server missed cycles on a
    // loaded machine, fewer but each on its own frame still.
    std::vector<jack_nframes_t> play(NoteSender& sender, size_t notes) {
        listener.clear();
        const int xruns = listener.xruns();
        const auto events = noteStream(sender.now(), notes, 480);
        sender.play(events);
        EXPECT_TRUE(eventually([&] { return sender.sent() == events.size(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the last cycles reach the listener
        const std::vector<jack_nframes_t> heard = listener.onsets(), sent = noteOnFrames(events);
        if (heard.empty()) return heard;
        if (listener.xruns() == xruns) {
            EXPECT_EQ(heard, sent);
        } else {
            for (jack_nframes_t frame : heard)
                EXPECT_TRUE(std::binary_search(sent.begin(), sent.end(), frame)) << frame;
        }
        return heard;
    }

    platform::audio::JackBackend* jack = nullptr;
    std::unique_ptr<platform::audio::SystemDeviceLayer> layer;
    std::unique_ptr<platform::midi::SystemMidi> midi;
    ClickUnit click;
    std::unique_ptr<engine::Render> engine;
    std::shared_ptr<midi::MidiInput> input;
    OnsetListener listener{"tb-listener"};
};

TEST_F(JackMidi, EachNotePlaysOnItsOwnFrameInTheCycleItArrives) {
    NoteSender sender("tb-sender");
    ASSERT_TRUE(sender.open());
    const auto source = endpoint(sender.port());
    ASSERT_NE(source, 0u);
    ASSERT_EQ(input->connect(source), std::nullopt);
    EXPECT_FALSE(play(sender, 200).empty());
}

TEST_F(JackMidi, APatchbaysConnectionPlaysWithMidiOff) {
    NoteSender sender("tb-patched");
    ASSERT_TRUE(sender.open());
    ASSERT_EQ(input->connect(0), std::nullopt);
    ASSERT_EQ(jack_connect(sender.handle(), sender.port().c_str(), "Tonebench:Keys"), 0);
    EXPECT_FALSE(play(sender, 20).empty());
}

TEST_F(JackMidi, SourcesComeGoAndSwitch) {
    auto first = std::make_unique<NoteSender>("tb-first");
    NoteSender second("tb-second");
    ASSERT_TRUE(first->open() && second.open());
    const auto a = endpoint(first->port()), b = endpoint(second.port());
    ASSERT_TRUE(a && b && a != b);
    for (const auto& entry : input->sources()) EXPECT_NE(entry.name, "Tonebench:Keys");

    ASSERT_EQ(input->connect(a), std::nullopt);
    EXPECT_FALSE(play(*first, 5).empty());
    ASSERT_EQ(input->connect(b), std::nullopt);  // the first is let go
    EXPECT_TRUE(play(*first, 5).empty());
    EXPECT_FALSE(play(second, 5).empty());
    EXPECT_EQ(endpoint(first->port()), a);  // a source keeps its number while it exists

    // A source that vanishes leaves the menu; connecting to it then fails.
    const std::string gone = first->port();
    first.reset();
    EXPECT_EQ(endpoint(gone), 0u);
    EXPECT_EQ(input->connect(a), QString("MIDI source unavailable"));
    EXPECT_EQ(input->source, 0u);

    // The connected source vanishing breaks nothing; another can be chosen.
    ASSERT_EQ(input->connect(b), std::nullopt);
    {
        NoteSender third("tb-third");
        ASSERT_EQ(input->connect(endpoint(third.port())), std::nullopt);
    }
    ASSERT_EQ(input->connect(b), std::nullopt);
    EXPECT_FALSE(play(second, 3).empty());

    // After termination nothing plays, whatever is connected.
    input->terminate();
    EXPECT_TRUE(play(second, 3).empty());
}

TEST(NoMidiSystem, WithNeitherJackNorTheSequencerMidiCannotStart) {
    if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has an ALSA sequencer";
    auto layer = platform::audio::createSystemDeviceLayer();
    auto engine = engine::Render::create(*layer);
    platform::audio::JackBackend nowhere(std::string("tonebench-no-such-server"));
    platform::midi::SystemMidi services(nowhere);
    auto input = std::make_shared<midi::MidiInput>(services, *engine);
    EXPECT_TRUE(input->sources().empty());
    EXPECT_EQ(input->connect(1), QString("Cannot start MIDI"));
    EXPECT_EQ(input->client, 0u);
    EXPECT_EQ(input->connect(0), std::nullopt);  // MIDI Off always works
    input->terminate();                          // no client: nothing to dispose
}

}  // namespace
}  // namespace tb::test
