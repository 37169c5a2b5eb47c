// MIDI through the program's JACK client against the fixture's private jackd: notes
// sent into Tonebench:Keys play on their own frames in the same cycle; sources come,
// go and switch; the generation drops what belongs to an earlier connection.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <filesystem>
#include <thread>

#include "JackNotes.h"
#include "devices/Enumeration.h"
#include "devices/Waiting.h"
#include "engine/Render.h"
#include "midi/MidiInput.h"
#include "platform/audio/jack/JackBackend.h"
#include "platform/audio/jack/JackClient.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/audio/AudioThread.h"
#include "platform/midi/system/SystemMidi.h"
#include "support/AllocationCounter.h"

namespace tb::test {
namespace {

using testing::eventually;

class JackMidi : public ::testing::Test {
protected:
    void SetUp() override {
        layer = platform::audio::createSystemDeviceLayer(&jack);
        std::optional<Device> system = testing::scannedDevice(*layer, "jack:system");
        ASSERT_TRUE(system);
        midi = std::make_unique<platform::midi::SystemMidi>(*jack);
        engine = engine::Render::create(*layer);
        ASSERT_TRUE(engine);
        engine->install(&click, 0);
        midi->deliverTo(engine->midiDelivery());
        input = std::make_shared<midi::MidiInput>(*midi, *engine);
        ASSERT_EQ(engine->start(system->id, 0, system->rate), 0);
        ASSERT_TRUE(listener.open());
        ASSERT_TRUE(listener.listen(jack->client()->outputPortName(0)));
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

    struct Run {
        std::vector<jack_nframes_t> heard, sent;  // frames of the clicks and of the note-ons
        bool clean = false;  // the server missed no cycle, which loses or delays what it carried
    };
    // Plays `notes` notes from `sender` and listens.
    Run play(NoteSender& sender, size_t notes) {
        listener.clear();
        const int xruns = listener.xruns();
        const auto events = noteStream(sender.now(), notes, 480);
        sender.play(events);
        EXPECT_TRUE(eventually([&] { return sender.sent() == events.size(); }));
        // Everything the last event set off has reached the listener: its cycles are
        // two periods past the event (the program's cycle, then the listener's).
        jack_nframes_t last = 0;
        for (const auto& e : events) last = std::max(last, e.frame);
        const jack_nframes_t until = last + 2 * listener.period();
        EXPECT_TRUE(eventually([&] { return int32_t(listener.heardUntil() - until) > 0; }));
        return {listener.onsets(), noteOnFrames(events), listener.xruns() == xruns};
    }
    // Whether any of the notes played. A run in which the server missed cycles may have
    // lost them all, so a silent one of those is played again.
    bool heard(NoteSender& sender, size_t notes) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const Run run = play(sender, notes);
            if (!run.heard.empty()) return true;
            if (run.clean) return false;
        }
        return false;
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
    // A loaded machine makes the private server miss cycles now and then, or run a client
    // late without counting it, which loses or delays what they carried: of a few runs
    // without a missed cycle, one must play every note on its own frame.
    Run clean;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const Run run = play(sender, 100);
        if (run.clean && run.heard == run.sent) return;
        if (run.clean) clean = run;
    }
    // Too busy for a single clean run: a weaker check would prove nothing.
    if (!clean.clean) GTEST_SKIP() << "the server missed cycles in every run";
    EXPECT_EQ(clean.heard, clean.sent);
}

TEST_F(JackMidi, TheCycleThatTakesAndPlaysNotesNeverAllocates) {
    NoteSender sender("tb-counted");
    ASSERT_TRUE(sender.open());
    ASSERT_EQ(input->connect(endpoint(sender.port())), std::nullopt);
    ASSERT_TRUE(heard(sender, 5));  // every path has run once
    ASSERT_GE(AllocationCounter::threadsNamed(platform::audio::audioThreadName), 1);
    AllocationCounter counter(AllocationCounter::named(platform::audio::audioThreadName));
    const bool played = heard(sender, 100);
    EXPECT_EQ(counter.count(), 0u) << counter.report();
    EXPECT_TRUE(played);
}

TEST_F(JackMidi, APatchbaysConnectionPlaysWithMidiOff) {
    NoteSender sender("tb-patched");
    ASSERT_TRUE(sender.open());
    ASSERT_EQ(input->connect(0), std::nullopt);
    ASSERT_EQ(jack->client()->keysPortName(), "Tonebench:Keys");
    ASSERT_EQ(jack_connect(sender.handle(), sender.port().c_str(), "Tonebench:Keys"), 0);
    EXPECT_TRUE(heard(sender, 20));
    // Unplugged and plugged in again, it plays again.
    ASSERT_EQ(jack_disconnect(sender.handle(), sender.port().c_str(), "Tonebench:Keys"), 0);
    EXPECT_FALSE(heard(sender, 5));
    ASSERT_EQ(jack_connect(sender.handle(), sender.port().c_str(), "Tonebench:Keys"), 0);
    EXPECT_TRUE(heard(sender, 20));
}

// Keys counts its connections: the program's and a patchbay's at once, either may go
// while the other still plays.
TEST_F(JackMidi, KeysPlaysWhileEitherOfTwoConnectionsRemains) {
    NoteSender chosen("tb-chosen"), patched("tb-patchbay");
    ASSERT_TRUE(chosen.open() && patched.open());
    auto client = jack->client();
    for (bool programFirst : {true, false}) {
        SCOPED_TRACE(programFirst ? "the program's connection goes" : "the patchbay's connection goes");
        const uint64_t start = client->keysNotices();
        ASSERT_EQ(input->connect(endpoint(chosen.port())), std::nullopt);
        ASSERT_EQ(jack_connect(patched.handle(), patched.port().c_str(), "Tonebench:Keys"), 0);
        ASSERT_TRUE(eventually([&] { return client->keysNotices() >= start + 2; }));
        EXPECT_TRUE(heard(patched, 5));
        EXPECT_TRUE(heard(chosen, 5));
        const uint64_t before = client->keysNotices();
        if (programFirst) ASSERT_EQ(input->connect(0), std::nullopt);
        else ASSERT_EQ(jack_disconnect(patched.handle(), patched.port().c_str(), "Tonebench:Keys"), 0);
        ASSERT_TRUE(eventually([&] { return client->keysNotices() > before; }));
        NoteSender& stays = programFirst ? patched : chosen;
        EXPECT_TRUE(heard(stays, 5)) << "the other connection still plays";
        EXPECT_FALSE(heard(programFirst ? chosen : patched, 5));
        // The last one goes too.
        if (programFirst) jack_disconnect(patched.handle(), patched.port().c_str(), "Tonebench:Keys");
        else ASSERT_EQ(input->connect(0), std::nullopt);
    }
}

// The server's notice of a connection can come while its graph still lacks it.
TEST_F(JackMidi, AConnectionMadeWhileTheServerIsHeldUpPlays) {
    NoteSender sender("tb-held");
    StallingClient stall("tb-stall");
    ASSERT_TRUE(sender.open() && stall.open());
    for (bool patchbay : {false, true}) {
        SCOPED_TRACE(patchbay ? "a patchbay's connection" : "the program's connection");
        const uint64_t notices = jack->client()->keysNotices();
        stall.hold();
        ASSERT_TRUE(eventually([&] { return stall.holding(); }));
        if (patchbay) {
            ASSERT_EQ(input->connect(0), std::nullopt);
            ASSERT_EQ(jack_connect(sender.handle(), sender.port().c_str(), "Tonebench:Keys"), 0);
        } else {
            ASSERT_EQ(input->connect(endpoint(sender.port())), std::nullopt);
        }
        // Held until the program has taken the server's notice, which is what used to
        // lose the connection; the notes must play all the same.
        ASSERT_TRUE(eventually([&] { return jack->client()->keysNotices() > notices; }));
        stall.release();
        EXPECT_TRUE(heard(sender, 20));
        if (patchbay) jack_disconnect(sender.handle(), sender.port().c_str(), "Tonebench:Keys");
    }
}

TEST_F(JackMidi, SourcesComeGoAndSwitch) {
    auto first = std::make_unique<NoteSender>("tb-first");
    NoteSender second("tb-second");
    ASSERT_TRUE(first->open() && second.open());
    const auto a = endpoint(first->port()), b = endpoint(second.port());
    ASSERT_TRUE(a && b && a != b);
    for (const auto& entry : input->sources()) EXPECT_NE(entry.name, "Tonebench:Keys");

    ASSERT_EQ(input->connect(a), std::nullopt);
    EXPECT_TRUE(heard(*first, 5));
    ASSERT_EQ(input->connect(b), std::nullopt);  // the first is let go
    EXPECT_FALSE(heard(*first, 5));
    EXPECT_TRUE(heard(second, 5));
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
    EXPECT_TRUE(heard(second, 3));

    // After termination nothing plays, whatever is connected.
    input->terminate();
    EXPECT_FALSE(heard(second, 3));
}

// ALSA pointed at a configuration that defines no sequencer, so that the case runs
// the same on machines with one; the configuration comes back at the end.
class AlsaWithoutSequencer {
public:
    AlsaWithoutSequencer() {
        if (const char* old = std::getenv("ALSA_CONFIG_PATH")) old_ = old;
        std::ofstream(file_) << "# no sequencer, no devices\n";
        ::setenv("ALSA_CONFIG_PATH", file_.c_str(), 1);
        snd_config_update_free_global();
    }
    ~AlsaWithoutSequencer() {
        if (old_) ::setenv("ALSA_CONFIG_PATH", old_->c_str(), 1);
        else ::unsetenv("ALSA_CONFIG_PATH");
        snd_config_update_free_global();
        std::filesystem::remove(file_);
    }

private:
    std::filesystem::path file_ =
        std::filesystem::temp_directory_path() / ("tonebench-alsa-" + std::to_string(::getpid()) + ".conf");
    std::optional<std::string> old_;
};

TEST(NoMidiSystem, WithNeitherJackNorTheSequencerMidiCannotStart) {
    AlsaWithoutSequencer alsa;
    snd_seq_t* seq = nullptr;
    ASSERT_LT(snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK), 0) << "a sequencer is still there";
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
