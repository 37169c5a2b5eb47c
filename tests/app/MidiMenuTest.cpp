// The MIDI button and its source menu in the running application, over the MIDI
// services of the fixture's private jackd, and on a machine without MIDI.
#include <QMenu>
#include <gtest/gtest.h>

#include "app/AppFixture.h"
#include "midi/JackNotes.h"
#include "midi/ProbeUnit.h"
#include "platform/audio/jack/JackBackend.h"
#include "platform/audio/jack/JackClient.h"
#include "platform/midi/system/SystemMidi.h"

namespace tb::test {
namespace {

QAction* item(QMenu& menu, const QString& title) {
    for (QAction* action : menu.actions())
        if (action->text() == title) return action;
    return nullptr;
}

class MidiMenuTest : public AppTest {
protected:
    void launchWith(platform::midi::Services* services) {
        mixer = start(clock.now(), Host{.devices = layer, .registry = registry, .clock = clock, .microphone = microphone, .midi = services});
        ASSERT_TRUE(mixer);
        mixer->announce = [this](const std::string& line) { lines.push_back(line); };
        ASSERT_TRUE(runUntil([&] { return !lines.empty(); }));
        rack().slots[0]->instance = probe;
    }
    std::shared_ptr<ProbeUnit> probe = std::make_shared<ProbeUnit>();
    // They outlive the Mixer, which the fixture ends in TearDown.
    platform::audio::JackBackend jack;
    platform::midi::SystemMidi services{jack};
};

TEST_F(MidiMenuTest, ChoosingASourceConnectsItAndNamesTheButton) {
    launchWith(&services);
    NoteSender sender("tb-menu-sender");
    ASSERT_TRUE(sender.open());
    EXPECT_EQ(mixer->midiButton->title(), "MIDI Off");
    const QString status = rack().message;

    mixer->keys = {0};  // a held piano key is let go first
    std::unique_ptr<QMenu> menu = mixer->midiMenu();
    ASSERT_EQ(menu->actions().front()->text(), "MIDI Off");
    const QString name = QString::fromStdString(sender.port());
    ASSERT_TRUE(item(*menu, name));
    item(*menu, name)->trigger();
    EXPECT_EQ(mixer->midiButton->title(), name);
    EXPECT_EQ(rack().message, status);
    // The port is Tonebench:Keys unless a client of that name is still leaving the server.
    const std::string keys = jack.client()->keysPortName();
    // The server's graph takes a connection in at its next cycle, which a loaded
    // machine runs late: asked too soon it answers from the graph before.
    auto connected = [&] {
        return jack_port_connected_to(jack_port_by_name(sender.handle(), sender.port().c_str()), keys.c_str()) != 0;
    };
    EXPECT_TRUE(runUntil(connected));
    const std::vector<Message> released = probe->take();
    ASSERT_FALSE(released.empty());
    EXPECT_EQ(released.front(), (Message{0x80, 60, 0}));

    item(*mixer->midiMenu(), "MIDI Off")->trigger();
    EXPECT_EQ(mixer->midiButton->title(), "MIDI Off");
    EXPECT_EQ(rack().message, status);
    EXPECT_TRUE(runUntil([&] { return !connected(); }));

    // Quitting leaves behind whatever MIDI is still on its way.
    const int64_t generation = mixer->midi->generation;
    bool ended = false;
    mixer->endEventLoop = [&] { ended = true; };
    mixer->requestQuit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(mixer->midi->generation, generation + 1);
    EXPECT_EQ(rack().engine->graph().inlet.generation.load(), generation + 1);
}

TEST_F(MidiMenuTest, WithoutAnyMidiSystemTheMenuOffersOnlyMidiOff) {
    launchWith(nullptr);
    std::unique_ptr<QMenu> menu = mixer->midiMenu();
    ASSERT_EQ(menu->actions().size(), 1u);
    mixer->selectMidiSource(5, "Somewhere");
    EXPECT_EQ(mixer->midiButton->title(), "MIDI Off");
    EXPECT_EQ(rack().message, "Cannot start MIDI");
    EXPECT_EQ(mixer->statusLine->text(), "Cannot start MIDI");
}

}  // namespace
}  // namespace tb::test
