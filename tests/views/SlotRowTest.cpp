/*
 * Checks the rows of the mixer strips: the title, colours and tips they show for a slot's state,
 * and what pressing their name, power button and chooser does. A test changes the rack, calls the
 * console's refresh so that the rows take up the new state, and compares a row with expectRow.
 * Clicks are then judged by the rack, the engine's graph, or the lists in which the console
 * records the pickers and editors asked for.
 */
#include <atomic>

#include "support/EventLoop.h"
#include "views/Colors.h"
#include "views/SlotRow.h"
#include "views/ViewsFixture.h"

namespace tb::test {
namespace {

using views::SlotRow;
namespace color = views::color;

const Plugin synth{platform::kind::instrument, platform::fourcc("syn1"), platform::builtin::maker,
                   "Tonebench", "Synth"};
const Plugin delay{platform::kind::effect, platform::fourcc("dly1"), platform::builtin::maker,
                   "Tonebench", "Delay"};

class SlotRowTest : public ViewsTest {
protected:
    void SetUp() override {
        ViewsTest::SetUp();
        makeStrips();
    }

    // Slots 0 to 15 lie four to a strip, so slot 13 is row 1 of strip 3. Those from 16 on are on
    // strip 4, whose last row is the output.
    SlotRow& row(int index) {
        return index == SlotRow::outputRow ? *strip(4).rows()[3] : *strip(index < 16 ? index / 4 : 4).rows()[index % 4];
    }

    // Waits for the registry's callback, so the caller gets the unit as if the call were
    // synchronous.
    std::shared_ptr<platform::Unit> instantiate(const Plugin& plugin) {
        std::shared_ptr<platform::Unit> unit;
        // Atomic so that the callback may come from another thread; it is set after the unit is
        // stored, so whoever sees it true also sees the unit.
        std::atomic<bool> done{false};
        registry.instantiate({plugin.type, plugin.subtype, plugin.maker, 0, 0}, {},
                             [&](std::shared_ptr<platform::Unit> made, std::optional<platform::Error>) {
                                 unit = std::move(made);
                                 done = true;
                             });
        EXPECT_TRUE(runUntil([&] { return done.load(); }));
        return unit;
    }

    // Puts a slot of the given state at `index` and shows it.
    Slot& put(int index, const std::optional<Plugin>& plugin, bool loaded, bool loading = false) {
        // A new Slot replaces the old one, filled in before refresh reads it. With `loaded` a
        // plug-in must be given; with neither `loaded` nor `loading` the slot shows as failed.
        auto slot = std::make_shared<Slot>();
        slot->plugin = plugin;
        if (loaded) slot->instance = instantiate(*plugin);
        slot->loading = loading;
        rack->slots[index] = slot;
        console->refresh();
        return *slot;
    }

    void expectRow(int index, const QString& title, const QColor& tint, const QString& power,
                   const QColor& powerTint, const QString& powerTip, const QString& nameTip) {
        // Names the slot in a failure message, as all the calls share these checks.
        SCOPED_TRACE(index);
        SlotRow& r = row(index);
        EXPECT_EQ(r.name()->title(), title);
        EXPECT_EQ(r.name()->tint(), tint);
        EXPECT_EQ(r.power()->title(), power);
        EXPECT_EQ(r.power()->tint(), powerTint);
        EXPECT_EQ(r.power()->toolTip(), powerTip);
        EXPECT_EQ(r.name()->toolTip(), nameTip);
        EXPECT_EQ(r.name()->accessibleName(), nameTip);
    }
};

// The power button's title: a filled circle when on, a hollow one when off.
const QString on = QString::fromUtf16(u"\u25cf"), off = QString::fromUtf16(u"\u25cb");

TEST_F(SlotRowTest, EmptyRowsOfferThePicker) {
    expectRow(0, "Instrument", color::secondaryLabel(), off, color::tertiaryLabel(), "Choose plug-in",
              "Instrument · Choose plug-in");
    expectRow(5, "No Effect", color::secondaryLabel(), off, color::tertiaryLabel(), "Choose plug-in",
              "No Effect · Choose plug-in");
    EXPECT_EQ(row(5).power()->accessibleName(), "Choose plug-in · No Effect");
    EXPECT_EQ(row(5).chooser()->accessibleName(), "Choose plug-in · No Effect");
    row(0).name()->click();
    row(0).power()->click();
    row(17).power()->click();
    row(17).chooser()->click();
    // Name, power button and chooser of an empty row all ask for the picker, each with the row's
    // own slot index.
    EXPECT_EQ(console->chosen, (std::vector<int32_t>{0, 0, 17, 17}));
}

TEST_F(SlotRowTest, AnInputSourceActsAsTheInstrument) {
    // Slot 4 stays empty; the source alone makes the row of strip 1 look and act like a loaded
    // instrument, so its power button mutes the strip instead of opening the picker.
    rack->sources[1] = Source{0, 1};
    console->refresh();
    expectRow(4, "Input 1/2", color::label(), on, color::accent(), "Mute", "Input 1/2 · Choose plug-in");
    row(4).power()->click();
    EXPECT_TRUE(strip(1).muted);
    EXPECT_EQ(gain(1), 0.0f);
    expectRow(4, "Input 1/2", color::secondaryLabel(), off, color::orange(), "Unmute",
              "Input 1/2 · Choose plug-in");
    EXPECT_TRUE(console->chosen.empty());
}

TEST_F(SlotRowTest, ALoadedEffectIsBypassedByItsPowerButton) {
    put(9, delay, true);
    expectRow(9, "Delay", color::label(), on, color::accent(), "Bypass", "Delay · Open Editor");
    EXPECT_EQ(row(9).power()->accessibleName(), "Bypass · Delay");
    // One press must count as exactly one change of the rack, besides reaching both the slot and
    // the engine's graph.
    const uint64_t revision = rack->revision;
    row(9).power()->click();
    EXPECT_TRUE(rack->slots[9]->bypass);
    EXPECT_TRUE(engine->graph().slots[9].bypass.load());
    EXPECT_EQ(rack->revision, revision + 1);
    expectRow(9, "Delay", color::secondaryLabel(), off, color::orange(), "Enable", "Delay · Open Editor");
    row(9).power()->click();
    EXPECT_FALSE(engine->graph().slots[9].bypass.load());
}

TEST_F(SlotRowTest, ALoadedInstrumentOnAMutedStripIsOff) {
    put(8, synth, true);
    // An instrument's power button follows the mute of its strip and not a bypass, so muting strip
    // 2 turns slot 8 off.
    strip(2).muteButton()->click();
    expectRow(8, "Synth", color::secondaryLabel(), off, color::orange(), "Unmute", "Synth · Open Editor");
    row(8).power()->click();  // the strip's own mute
    EXPECT_FALSE(strip(2).muted);
    EXPECT_EQ(strip(2).muteButton()->title(), "Mute");
}

TEST_F(SlotRowTest, MarksLoadingAndFailedSlots) {
    // Loading and failed slots both lack an instance. The loading one has a grey title after an
    // ellipsis; the failed one is orange with a retry arrow.
    put(1, delay, false, true);
    expectRow(1, QString::fromUtf16(u"\u2026 Delay"), color::secondaryLabel(), off, color::tertiaryLabel(),
              "Choose plug-in", "Delay · Choose plug-in");
    row(1).name()->click();  // still loading: the picker
    EXPECT_EQ(console->chosen, (std::vector<int32_t>{1}));

    Slot& failed = put(2, delay, false);
    expectRow(2, QString::fromUtf16(u"\u21bb Delay"), color::orange(), off, color::tertiaryLabel(),
              "Choose plug-in", "Delay · Retry");
    // A recorded problem takes the place of the general retry tip.
    failed.problem = "AU timed out · Retry";
    console->refresh();
    EXPECT_EQ(row(2).name()->toolTip(), "AU timed out · Retry");

    // Pressing a failed name loads the same plug-in again.
    auto old = rack->slots[2];
    // The retry puts a new Slot in the rack. Holding the old one in `old` keeps its address from
    // being reused, so comparing the pointers is reliable.
    row(2).name()->click();
    ASSERT_NE(rack->slots[2], old);
    EXPECT_EQ(rack->slots[2]->plugin, delay);
    auto retried = rack->slots[2];
    // Lets the load finish, with or without success, before the test ends.
    EXPECT_TRUE(runUntil([&] { return !retried->loading; }));
}

TEST_F(SlotRowTest, PressingALoadedNameFocusesItsTrackAndOpensTheEditor) {
    console->focusTrack(1);
    put(13, delay, true);
    row(13).name()->click();
    // Slot 13 belongs to track 3 (13 / 4), so the focus moves there from track 1.
    EXPECT_EQ(rack->focus, 3);
    EXPECT_EQ(console->editors, (std::vector<int32_t>{13}));
    console->focusTrack(0);
    console->session = true;  // editors stay closed while a session is opened or saved
    row(13).name()->click();
    // During a session the press still moves the focus; just the editor is held back, so the count
    // stays at 1.
    EXPECT_EQ(rack->focus, 3);
    EXPECT_EQ(console->editors.size(), 1u);
}

TEST_F(SlotRowTest, TheOutputRowShowsThePairAndDevice) {
    SlotRow& output = row(SlotRow::outputRow);
    // The output row has no slot to switch, so its power button is hidden.
    EXPECT_TRUE(output.power()->isHidden());
    EXPECT_EQ(output.name()->title(), "Output");
    EXPECT_EQ(output.name()->tint(), color::accent());
    EXPECT_EQ(output.chooser()->toolTip(), "Output");
    rack->output = Device{2, "Speakers", 48000, 4, 0, 256, "spk"};
    rack->pair = 2;
    // Until a device is set the row reads just "Output"; after the refresh it shows the channel
    // pair and the device's name.
    console->refresh();
    EXPECT_EQ(output.name()->title(), "3/4  Speakers");
    EXPECT_EQ(output.name()->toolTip(), "3/4  Speakers");
    output.name()->click();
    EXPECT_EQ(console->chosen, (std::vector<int32_t>{19}));
    // A bottom-left layout: name from x = 7 on the output row, 23 elsewhere.
    EXPECT_EQ(output.name()->geometry(), QRect(7, 0, 132 - 7 - 22, 26));
    // Both names end at x = 110, where the chooser starts: 7 + 103 on the output row, 23 + 87
    // here.
    EXPECT_EQ(row(0).name()->geometry(), QRect(23, 0, 132 - 23 - 22, 26));
    EXPECT_EQ(row(0).chooser()->geometry(), QRect(110, 0, 22, 26));
    // Positions given from the bottom of a strip 466 high are turned into Qt's from the top: 466 -
    // 410 - 26 puts the first row at y = 30.
    EXPECT_EQ(row(0).geometry(), QRect(6, 466 - 410 - 26, 132, 26));
    // The fourth row is at y = 117, which is 87 below the first: three steps of 29, or 26 for a
    // row and 3 for the gap.
    EXPECT_EQ(row(3).geometry(), QRect(6, 466 - 323 - 26, 132, 26));
}

}  // namespace
}  // namespace tb::test
