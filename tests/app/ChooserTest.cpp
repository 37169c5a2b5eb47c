// The slot chooser: the picker in the popover, the output menu, the maker menu, and
// the slots' editor windows.
#include <QApplication>
#include <cstdlib>
#include <QMenu>
#include <QTest>

#include "app/AppFixture.h"
#include "platform/units/lv2/Lv2Provider.h"
#include "views/EditorWindow.h"
#include "views/PluginPicker.h"
#include "views/SlotRow.h"

namespace tb::test {
namespace {

// Puts the devices in place before a test calls launch(), because the mixer's first scan reads
// them. The helpers then turn a slot index into its row, slot or editor window.
class ChooserTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Five channels make two stereo pairs, 1/2 and 3/4, with the fifth left over. One channel,
        // or inputs alone, make none, so neither Mono nor Mic may turn up in the output menu.
        layer.add(outputDevice(3, "big", "Big", 5));
        layer.add(outputDevice(4, "mono", "Mono", 1));
        layer.add(device(5, "mic", "Mic", 0, 2));
    }
    // Maps 0 to 15 onto four tracks of four rows, so 9 is strip 2, row 1. 16 to 19 are the rows of
    // strip 4, the master, with 19 as the output row. The index is not checked against any range.
    views::SlotRow& row(int32_t index) {
        return *mixer->strips[index == 19 ? 4 : index <= 15 ? index / 4 : 4]
                    ->rows()[size_t(index == 19 ? 3 : index <= 15 ? index % 4 : index - 16)];
    }
    // Presses a slot's chooser and types into the picker's search field.
    views::PluginPicker* search(int32_t index, const QString& query) {
        row(index).chooser()->click();
        views::PluginPicker* picker = shownPicker();
        if (picker) QTest::keyClicks(picker->search(), query);
        return picker;
    }
    // Gives null when the popover is closed and also when it holds something other than a plug-in
    // picker, so callers assert on the result before they use it.
    views::PluginPicker* shownPicker() {
        return mixer->picker->isShown() ? qobject_cast<views::PluginPicker*>(mixer->picker->content())
                                        : nullptr;
    }
    Slot& slot(int32_t index) { return *rack().slots[size_t(index)]; }
    // The editor windows that exist, shown or not.
    static std::vector<views::EditorWindow*> editorWindows() {
        std::vector<views::EditorWindow*> list;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* e = qobject_cast<views::EditorWindow*>(w)) list.push_back(e);
        return list;
    }
    // Call this only once the slot's editor has arrived: the pointer is dereferenced unchecked,
    // and the static cast takes for granted that it is a SlotEditorWindow.
    static views::EditorWindow& windowOf(const Slot& s) {
        return static_cast<views::SlotEditorWindow&>(*s.editor).window();
    }
};

TEST_F(ChooserTest, ATrackSlotsChooserFocusesItsTrackBeforeThePickerShows) {
    launch();
    ASSERT_EQ(rack().focus, 0);
    int32_t focusWhenShown = -1;
    struct ShowWatcher : QObject {
        std::function<void()> shown;
        // Reads the focus at the moment of the event, since a check after the click could not tell
        // whether the focus moved before or after the showing. Returning false lets the popover
        // handle the event as usual.
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Show) shown();
            return false;
        }
    } watcher;
    watcher.shown = [&] { focusWhenShown = rack().focus; };
    mixer->picker->installEventFilter(&watcher);
    row(9).chooser()->click();
    EXPECT_EQ(focusWhenShown, 2);
    ASSERT_NE(shownPicker(), nullptr);
    EXPECT_EQ(shownPicker()->index(), 9);
    EXPECT_FALSE(shownPicker()->instrument());
    mixer->picker->removeEventFilter(&watcher);

    // Another chooser replaces the picker; a master slot's leaves the focus alone.
    QPointer<views::PluginPicker> first = shownPicker();
    row(17).chooser()->click();
    EXPECT_EQ(rack().focus, 2);
    ASSERT_NE(shownPicker(), nullptr);
    EXPECT_EQ(shownPicker()->index(), 17);
    // deleteLater() waits for an event loop, and none runs between these lines. Sending the
    // deferred deletes by hand lets a picker dropped that way go before the check.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());

    // Closing the popover drops its picker.
    QPointer<views::PluginPicker> second = shownPicker();
    mixer->picker->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(second.isNull());
    EXPECT_EQ(mixer->picker->content(), nullptr);
}

TEST_F(ChooserTest, TheOutputMenuOffersEveryStereoPair) {
    launch();
    // Slot 4 moves the focus to track 1 and leaves a picker open. The next click can then show
    // that the popover closes and that the focus stays at 1, which differs from its initial 0.
    row(4).chooser()->click();
    ASSERT_NE(shownPicker(), nullptr);
    row(19).chooser()->click();
    EXPECT_FALSE(mixer->picker->isShown());
    EXPECT_EQ(rack().focus, 1);  // the output row leaves the focus alone
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    QStringList titles;
    for (QAction* a : menu->actions()) titles << a->text();
    EXPECT_EQ(titles, (QStringList{"Speakers  1/2", "Big  1/2", "Big  3/4"}));
    // Item 2 is "Big  3/4". The rack keeps a pair as its first channel counted from zero, so 3/4
    // is stored as 2.
    menu->actions()[2]->trigger();
    menu->close();
    ASSERT_TRUE(rack().output);
    EXPECT_EQ(rack().output->uid, "big");
    EXPECT_EQ(rack().pair, 2);
    EXPECT_EQ(row(19).name()->title(), "3/4  Big");
}

TEST_F(ChooserTest, TheShownPickerTakesTheKeyboardInItsSearchField) {
    launch();
    row(1).chooser()->click();
    views::PluginPicker* picker = shownPicker();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->focusWidget(), picker->search());
}

TEST_F(ChooserTest, ChoosingFromThePickerLoadsABuiltInUnit) {
    launch();
    views::PluginPicker* picker = search(1, "gain");
    ASSERT_NE(picker, nullptr);
    ASSERT_FALSE(picker->results().empty());
    EXPECT_EQ(picker->results()[0].name, "Gain");
    QTest::keyClick(picker->search(), Qt::Key_Return);
    EXPECT_FALSE(mixer->picker->isShown());
    ASSERT_TRUE(slot(1).plugin);
    EXPECT_EQ(slot(1).plugin->name, "Gain");
    ASSERT_TRUE(loaded(1));
    EXPECT_EQ(rack().message, "Gain \u00B7 in process") << "a strip of built-in units needs no helper";
}

TEST_F(ChooserTest, APickerWhoseSlotWasReplacedIgnoresTheChoice) {
    launch();
    views::PluginPicker* picker = search(2, "reverb");
    ASSERT_NE(picker, nullptr);
    // The picker belongs to the slot object it was opened for. Replacing the slot underneath
    // leaves it open, and Return then neither loads Reverb nor closes the popover.
    rack().assign(2, findPlugin("Delay"), std::nullopt);
    QTest::keyClick(picker->search(), Qt::Key_Return);
    EXPECT_TRUE(mixer->picker->isShown());
    EXPECT_EQ(slot(2).plugin->name, "Delay");
}

TEST_F(ChooserTest, TheMakerMenuGroupsBrandsAndLoadsOnlyIntoTheSameSlot) {
    launch();
    std::unique_ptr<QMenu> menu = mixer->makerMenu(2);
    ASSERT_EQ(menu->actions().size(), 1);
    QMenu* brand = menu->actions()[0]->menu();
    ASSERT_NE(brand, nullptr);
    EXPECT_EQ(brand->title(), "Tonebench");
    QStringList names;
    for (QAction* a : brand->actions()) names << a->text();
    EXPECT_EQ(names, (QStringList{"Compressor", "Delay", "Filter", "Gain", "Reverb"}));
    std::unique_ptr<QMenu> instruments = mixer->makerMenu(0);
    EXPECT_EQ(instruments->actions()[0]->menu()->actions().size(), 1);  // the synth

    brand->actions()[1]->trigger();
    ASSERT_TRUE(slot(2).plugin);
    EXPECT_EQ(slot(2).plugin->name, "Delay");
    // The menu was built for the slot object that has just been replaced.
    brand->actions()[3]->trigger();
    EXPECT_EQ(slot(2).plugin->name, "Delay");
}

class Lv2ChooserTest : public ChooserTest {
protected:
    platform::Registry lv2Registry{{platform::builtin::provider(),
                                    std::make_shared<platform::lv2::Lv2Provider>()}};
};

TEST_F(Lv2ChooserTest, ChoosingFromThePickerLoadsAnLv2PlugIn) {
    // The search runs over the test plug-ins alone, which hold one match.
    ASSERT_TRUE(std::getenv("LV2_PATH")) << "the tests' plug-ins are not pinned";
    launch(&lv2Registry);
    views::PluginPicker* picker = search(13, "dynamic compressor stereo");
    ASSERT_NE(picker, nullptr);
    ASSERT_EQ(picker->results().size(), 1u);
    QTableWidget* table = picker->table();
    // A table gets its mouse events through the viewport, and visualRect() answers in the
    // viewport's coordinates, so the click lands in the middle of the first row's first cell. One
    // click is enough to choose.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                      table->visualRect(table->model()->index(0, 0)).center());
    EXPECT_FALSE(mixer->picker->isShown());
    ASSERT_TRUE(loaded(13)) << rack().message.toStdString();
    EXPECT_EQ(slot(13).plugin->name, "x42-comp - Dynamic Compressor Stereo");
    EXPECT_EQ(rack().focus, 3);
}

TEST_F(ChooserTest, TwoQuickClicksOnTheNameOpenOneWindow) {
    launch();
    ASSERT_TRUE(loads(5, "Reverb"));
    // The editor arrives later through the main loop, so the second click comes while the first is
    // still unanswered.
    row(5).name()->click();
    row(5).name()->click();
    EXPECT_EQ(rack().focus, 1);
    ASSERT_TRUE(runUntil([&] { return slot(5).editor != nullptr; }));
    // Delivers whatever is still queued, so that a second window would exist by the time they are
    // counted.
    ASSERT_TRUE(deliverPosted());
    ASSERT_EQ(editorWindows().size(), 1u);
    views::EditorWindow& window = windowOf(slot(5));
    EXPECT_EQ(window.windowTitle(), "Reverb");
    EXPECT_EQ(window.size(), QSize(480, 360));
    EXPECT_TRUE(window.isVisible());
    // A window the user closed comes back with the next click.
    window.close();
    mixer->openEditor(5);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(editorWindows().size(), 1u);
}

TEST_F(ChooserTest, RemovingThePlugInClosesItsWindow) {
    launch();
    ASSERT_TRUE(loads(6, "Delay"));
    mixer->openEditor(6);
    ASSERT_TRUE(runUntil([&] { return slot(6).editor != nullptr; }));
    QPointer<views::EditorWindow> window = &windowOf(slot(6));
    rack().assign(6, std::nullopt, std::nullopt);
    // No deferred deletes are sent before this check, so the window has to be destroyed within
    // assign() itself.
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(editorWindows().empty());
}

TEST_F(ChooserTest, AnAnswerForAReplacedInstanceOpensNothing) {
    launch();
    ASSERT_TRUE(loads(7, "Gain"));
    mixer->openEditor(7);  // its answer is still on its way to the main thread
    ASSERT_TRUE(loads(7, "Filter"));
    // Without this the checks below could pass merely because the old answer had not come in yet.
    ASSERT_TRUE(deliverPosted());
    EXPECT_EQ(slot(7).editor, nullptr);
    EXPECT_TRUE(editorWindows().empty());
}

platform::Task<void> nothing() { co_return; }

TEST_F(ChooserTest, ASessionTaskHidesEditorsAndBringsBackOnlyTheVisibleOnes) {
    launch();
    ASSERT_TRUE(loads(1, "Gain"));
    ASSERT_TRUE(loads(2, "Delay"));
    mixer->openEditor(1);
    mixer->openEditor(2);
    ASSERT_TRUE(runUntil([&] { return slot(1).editor && slot(2).editor; }));
    windowOf(slot(2)).close();  // the user closed this one

    mixer->sessionTask = platform::spawn(nothing());
    // lockEditors() works in both directions. With a session task held it hides the windows and
    // notes in wasVisible which were showing; with none it shows those again and clears both
    // flags.
    mixer->lockEditors();
    EXPECT_FALSE(windowOf(slot(1)).isVisible());
    EXPECT_FALSE(windowOf(slot(2)).isVisible());
    EXPECT_TRUE(slot(1).editorLocked);
    EXPECT_TRUE(slot(1).wasVisible);
    EXPECT_FALSE(slot(2).wasVisible);
    mixer->openEditor(1);  // locked: nothing shows
    EXPECT_FALSE(windowOf(slot(1)).isVisible());

    mixer->sessionTask.reset();
    mixer->lockEditors();
    EXPECT_TRUE(windowOf(slot(1)).isVisible());
    EXPECT_FALSE(windowOf(slot(2)).isVisible());
    EXPECT_FALSE(slot(1).editorLocked);
    EXPECT_FALSE(slot(1).wasVisible);
}

TEST_F(ChooserTest, AnInvalidationForAReplacedInstanceChangesNothing) {
    launch();
    ASSERT_TRUE(loads(3, "Gain"));
    // The extra reference keeps the replaced instance alive, so that it can still post.
    std::shared_ptr<platform::Unit> old = slot(3).instance;
    ASSERT_TRUE(loads(3, "Compressor"));
    old->postInvalidation();
    ASSERT_TRUE(deliverPosted());
    EXPECT_FALSE(slot(3).disconnected);
    mixer->tick();
    EXPECT_TRUE(slot(3).instance);
    EXPECT_EQ(slot(3).plugin->name, "Compressor");

    // The same call on the current instance does get through, which shows that the one above was
    // ignored for its age and not lost on the way. The wait accepts the flag or a dropped
    // instance, whichever the loop has reached.
    slot(3).instance->postInvalidation();
    ASSERT_TRUE(runUntil([&] { return slot(3).disconnected || !slot(3).instance; }));
}

}  // namespace
}  // namespace tb::test
