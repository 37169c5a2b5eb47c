/*
 * Drives a plug-in picker by keyboard, mouse and buttons and checks what it lists and what it asks
 * of the application. Host takes the application's place: its callbacks record choices and close
 * requests instead of acting on them, so a picker stays usable after it has asked to close. Each
 * test builds a Picker for a slot, which shows the widget over a small fixed catalog, and then
 * reads the result from the widget or from the recorded calls.
 */
#include <gtest/gtest.h>

#include <QMenu>
#include <QTimer>
#include <QApplication>
#include <QTest>

#include "Screenshots.h"
#include "views/PluginPicker.h"

namespace tb::views {
namespace {

using platform::fourcc;

// The array reference accepts exactly four characters and the terminator, so a code of another
// length does not compile. Name comes before brand here but after it in Plugin.
Plugin entry(const char (&type)[5], std::string name, std::string brand) {
    return {fourcc(type), fourcc("sub0"), fourcc("Acme"), std::move(brand), std::move(name)};
}

// Three instruments (aumu) and five effects (aufx and aumf). The order matters: tests expect the
// effects as Compressor, Delay, Reverb, Arpeggiator, Verb, and refer to entries by their index
// here.
const std::vector<Plugin> catalog = {
    entry("aumu", "Analog Strings", "Tonebench"), entry("aufx", "Compressor", "Tonebench"),
    entry("aufx", "Delay", "Verity Audio"),      entry("aumu", "Écho Piano", "Keys"),
    entry("aufx", "Reverb", "Tonebench"),        entry("aumf", "Arpeggiator", "Keys"),
    entry("aufx", "Verb", "Small"),              entry("aumu", "Organ", "Keys"),
};

std::vector<std::string> names(const std::vector<Plugin>& list) {
    std::vector<std::string> out;
    for (const Plugin& p : list) out.push_back(p.name);
    return out;
}

// Records what the picker asks of the application.
struct Host {
    // Read each time the picker asks, so a test can clear it while the picker is open to act as a
    // slot that was replaced.
    bool current = true;
    int closes = 0;
    std::vector<std::optional<Plugin>> assigned;
    // May stay unset, in which case the picker is given a null menu.
    std::function<std::unique_ptr<QMenu>()> makerMenu;

    // The callbacks hold this Host's address, so it must neither move nor go away while a picker
    // has them.
    PickerActions actions() {
        return {[this] { return current; }, [this] { ++closes; },
                [this](std::optional<Plugin> p) { assigned.push_back(std::move(p)); },
                [this] { return makerMenu ? makerMenu() : nullptr; }, nullptr};
    }
};

struct Picker {
    // Declared before the picker so that it is destroyed after it; the picker's callbacks point
    // into it.
    Host host;
    std::unique_ptr<PluginPicker> picker;

    explicit Picker(PickerSlot slot, std::vector<Plugin> plugins = catalog, bool ready = true) {
        picker = std::make_unique<PluginPicker>(std::move(slot), plugins, ready, host.actions());
        // Without showing it, the isVisible checks of the empty label would be false whatever its
        // state.
        picker->show();
    }
    void type(const QString& text) { QTest::keyClicks(picker->search(), text); }
    // Arrow, Return and Escape keys go to the search field too, as the player keeps typing there
    // while moving through the list.
    void key(Qt::Key k) { QTest::keyClick(picker->search(), k); }
    // Gives -1 when nothing is selected, as with an empty list.
    int selectedRow() const {
        auto* selection = picker->table()->selectionModel();
        return selection->hasSelection() ? selection->selectedRows().front().row() : -1;
    }
    void clickRow(int row) {
        QTableWidget* table = picker->table();
        QRect cell = table->visualRect(table->model()->index(row, 0));
        // visualRect is in the viewport's coordinates, so the click goes to the viewport and not
        // to the table itself.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    }
};

TEST(PluginPicker, ListsTheSlotsKindWithItsButtons) {
    for (int64_t index : {0, 1, 3, 4, 8, 12, 15, 16, 18}) {
        // The first of every four slots below 16 takes an instrument. Slot 16 is also divisible by
        // four but takes an effect, which is why the limit is needed.
        bool instrument = index < 16 && index % 4 == 0;
        Picker p({index, {}, false});
        EXPECT_EQ(p.picker->instrument(), instrument) << index;
        for (const Plugin& result : p.picker->results())
            EXPECT_EQ(result.isInstrument(), instrument) << index << " " << result.name;
        EXPECT_EQ(p.picker->results().size(), instrument ? 3u : 5u) << index;
        EXPECT_EQ(p.picker->inputButton() != nullptr, instrument) << index;
        EXPECT_EQ(p.picker->reloadButton(), nullptr) << "empty slot " << index;
        EXPECT_EQ(p.picker->removeButton(), nullptr) << "empty slot " << index;
    }
}

TEST(PluginPicker, ViewLayoutAndTexts) {
    Picker p({2, {}, false});
    EXPECT_EQ(p.picker->size(), QSize(346, 338));
    EXPECT_EQ(p.picker->search()->placeholderText(), "Search plug-ins by name");
    EXPECT_EQ(p.picker->search()->geometry(), QRect(10, 10, 326, 28));
    EXPECT_EQ(p.picker->makerButton()->title(), "Manufacturer \u25BE");
    EXPECT_EQ(p.picker->focusWidget(), p.picker->search());
    QTableWidget* table = p.picker->table();
    ASSERT_EQ(table->rowCount(), 5);
    EXPECT_EQ(table->item(0, 0)->text(), "Compressor");
    EXPECT_EQ(table->item(0, 1)->text(), "Tonebench");
    EXPECT_EQ(table->item(0, 0)->toolTip(), "Compressor \u00B7 Tonebench");
    EXPECT_EQ(table->item(0, 1)->toolTip(), "Compressor \u00B7 Tonebench");
    EXPECT_EQ(p.selectedRow(), 0);
    EXPECT_TRUE(p.picker->emptyLabel()->isHidden());
}

TEST(PluginPicker, ReloadAndRemoveFollowTheSlot) {
    Plugin verb = catalog[6];
    // The same plug-in in the same slot, once loaded and once not: the button's tip changes to
    // Retry, while its accessible name stays Reload.
    for (bool loaded : {true, false}) {
        Picker p({5, verb, loaded});
        ASSERT_NE(p.picker->reloadButton(), nullptr);
        ASSERT_NE(p.picker->removeButton(), nullptr);
        EXPECT_EQ(p.picker->reloadButton()->toolTip(), loaded ? "Reload" : "Retry");
        EXPECT_EQ(p.picker->removeButton()->toolTip(), "Remove");
        EXPECT_EQ(p.picker->reloadButton()->accessibleName(), "Reload");
        EXPECT_EQ(p.picker->removeButton()->accessibleName(), "Remove");
        p.picker->reloadButton()->click();
        p.picker->removeButton()->click();
        // Reload assigns the slot's own plug-in again and remove assigns none; both ask to close.
        ASSERT_EQ(p.host.assigned.size(), 2u);
        EXPECT_EQ(p.host.assigned[0], verb);
        EXPECT_EQ(p.host.assigned[1], std::nullopt);
        EXPECT_EQ(p.host.closes, 2);
    }
}

TEST(PluginPicker, SearchAsTyped) {
    struct Case {
        QString typed;
        std::vector<std::string> expected;
    } cases[] = {
        {"   ", {"Compressor", "Delay", "Reverb", "Arpeggiator", "Verb"}},
        {"ver", {"Verb", "Reverb"}},  // the brand "Verity Audio" is not searched
        {"REV", {"Reverb"}},
        {"zz", {}},
    };
    for (const Case& c : cases) {
        Picker p({1, {}, false});
        p.type(c.typed);
        EXPECT_EQ(names(p.picker->results()), c.expected) << c.typed.toStdString();
        EXPECT_EQ(p.picker->table()->rowCount(), int(c.expected.size()));
        // Every search that finds something selects its first row, so Return can choose at once.
        EXPECT_EQ(p.selectedRow(), c.expected.empty() ? -1 : 0);
        EXPECT_EQ(p.picker->emptyLabel()->isVisible(), c.expected.empty());
        EXPECT_EQ(p.picker->emptyLabel()->text(), "No matches");
    }
    Picker accents({0, {}, false});
    // Plain "echo" finds the name with the accented capital: neither case nor accents count.
    accents.type("echo");
    EXPECT_EQ(names(accents.picker->results()), (std::vector<std::string>{"Écho Piano"}));
}

TEST(PluginPicker, KeysMoveTheSelectionAndChoose) {
    Picker p({1, {}, false});
    // The selection stops at both ends instead of wrapping: Up on row 0 stays there, and five
    // Downs from row 2 end on row 4, the last of five.
    p.key(Qt::Key_Up);
    EXPECT_EQ(p.selectedRow(), 0);
    p.key(Qt::Key_Down);
    p.key(Qt::Key_Down);
    EXPECT_EQ(p.selectedRow(), 2);
    for (int i = 0; i < 5; ++i) p.key(Qt::Key_Down);
    EXPECT_EQ(p.selectedRow(), 4);
    p.key(Qt::Key_Up);
    EXPECT_EQ(p.selectedRow(), 3);
    EXPECT_TRUE(test::saveScreenshot(*p.picker, "picker.png"));
    EXPECT_TRUE(p.host.assigned.empty());
    p.key(Qt::Key_Return);
    EXPECT_EQ(p.host.closes, 1);
    ASSERT_EQ(p.host.assigned.size(), 1u);
    EXPECT_EQ(p.host.assigned[0], catalog[5]);  // Arpeggiator, the fourth effect
}

TEST(PluginPicker, ReturnOnAnEmptyListAndEscape) {
    Picker p({1, {}, false});
    p.type("nothing like it");
    // With no row to choose, neither Return nor Enter assigns or closes, and Down does not bring a
    // selection back.
    p.key(Qt::Key_Return);
    p.key(Qt::Key_Down);
    p.key(Qt::Key_Enter);
    EXPECT_EQ(p.host.closes, 0);
    EXPECT_TRUE(p.host.assigned.empty());
    p.key(Qt::Key_Escape);
    EXPECT_EQ(p.host.closes, 1);
    EXPECT_TRUE(p.host.assigned.empty());
}

TEST(PluginPicker, ClickingARowChoosesIt) {
    Picker p({16, {}, false});
    // One click is enough to choose; row 2 is the third effect, not the third catalog entry.
    p.clickRow(2);
    EXPECT_EQ(p.host.closes, 1);
    ASSERT_EQ(p.host.assigned.size(), 1u);
    EXPECT_EQ(p.host.assigned[0], catalog[4]);  // Reverb
}

TEST(PluginPicker, AReplacedSlotIgnoresEveryChoice) {
    Picker p({4, catalog[0], true});
    // Cleared after the picker was built, so this passes only if the picker asks again at the
    // moment of each choice.
    p.host.current = false;
    p.clickRow(0);
    p.key(Qt::Key_Return);
    p.picker->reloadButton()->click();
    p.picker->removeButton()->click();
    bool built = false;
    p.host.makerMenu = [&] {
        built = true;
        return std::make_unique<QMenu>();
    };
    p.picker->makerButton()->click();
    // The menu is not even built for a slot that is no longer current.
    EXPECT_FALSE(built);
    EXPECT_EQ(p.host.closes, 0);
    EXPECT_TRUE(p.host.assigned.empty());
}

TEST(PluginPicker, TheLateCatalogFillsAnOpenPicker) {
    // Not ready and without plug-ins: the list is empty because the catalog is still awaited, and
    // the label says so instead of "No matches".
    Picker p({2, {}, false}, {}, false);
    EXPECT_EQ(p.picker->table()->rowCount(), 0);
    EXPECT_TRUE(p.picker->emptyLabel()->isVisible());
    EXPECT_EQ(p.picker->emptyLabel()->text(), "Finding plug-ins\u2026");
    p.picker->catalogArrived(catalog);
    EXPECT_EQ(names(p.picker->results()),
              (std::vector<std::string>{"Compressor", "Delay", "Reverb", "Arpeggiator", "Verb"}));
    EXPECT_EQ(p.selectedRow(), 0);
    EXPECT_FALSE(p.picker->emptyLabel()->isVisible());

    Picker empty({2, {}, false}, {}, false);
    // An empty catalog that has arrived counts as a finished search, so the text changes though
    // the list stays empty.
    empty.picker->catalogArrived({});
    EXPECT_EQ(empty.picker->emptyLabel()->text(), "No matches");
}

// Pops the picker's maker menu up and, once it shows, triggers the first item of its
// first submenu, or closes it without a choice.
void popMakerMenu(Picker& p, bool pick) {
    // Set up before the click, because the menu is open inside click(): the timer fires in the
    // menu's own event loop, and closing the menu lets click() return.
    QTimer::singleShot(0, [&p, pick] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        if (pick) menu->actions().front()->menu()->actions().front()->trigger();
        menu->close();
    });
    p.picker->makerButton()->click();
}

TEST(PluginPicker, MakerMenuChoiceClosesThePopover) {
    Picker p({1, {}, false});
    int chosen = 0;
    p.host.makerMenu = [&] {
        auto menu = std::make_unique<QMenu>();
        QMenu* brand = menu->addMenu("Tonebench");
        QObject::connect(brand->addAction("Reverb"), &QAction::triggered, [&] { ++chosen; });
        return menu;
    };
    popMakerMenu(p, false);
    // Dismissing the menu leaves the picker open with the focus in its search field; a choice from
    // it closes the picker once.
    EXPECT_EQ(p.host.closes, 0);
    EXPECT_EQ(p.picker->focusWidget(), p.picker->search());
    popMakerMenu(p, true);
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(p.host.closes, 1);
}

}  // namespace
}  // namespace tb::views
