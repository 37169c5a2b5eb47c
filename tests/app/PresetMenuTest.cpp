// "Presets ›" of a loaded slot: the built-in units' own presets, saving the slot's
// sound under a name (asking before replacing one), choosing it again and deleting it.
#include <QMenu>
#include <filesystem>

#include "app/AppFixture.h"
#include "rack/Presets.h"
#include "views/EditorWindow.h"
#include "views/GenericEditor.h"
#include "views/PluginPicker.h"
#include "views/SlotRow.h"

namespace tb::test {
namespace {

class PresetMenu : public AppTest {
protected:
    void SetUp() override {
        // The test's own presets folder (see presets.cmake), empty.
        const char* data = std::getenv("XDG_DATA_HOME");
        ASSERT_TRUE(data && std::string(data).ends_with("test-data/app_presets"));
        std::filesystem::remove_all(data);
        AppTest::SetUp();
    }

    // The menu once the slot's presets have been read.
    std::unique_ptr<QMenu> menu(int32_t index) {
        mixer->presetMenu(index);
        EXPECT_TRUE(runUntil([&] { return mixer->presets->idle(); }));
        return mixer->presetMenu(index);
    }
    static QStringList titles(QMenu& menu) {
        QStringList list;
        for (QAction* a : menu.actions()) list << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return list;
    }
    static QAction* item(QMenu& menu, const QString& title) {
        for (QAction* a : menu.actions())
            if (a->text() == title) return a;
        ADD_FAILURE() << title.toStdString() << " is not in the menu";
        return nullptr;
    }
    // Triggers a menu item and lets what it started finish, the loads' clock moving on.
    void trigger(QAction* action) {
        if (!action) return;
        action->trigger();
        for (int i = 0; i < 4000 && !mixer->presets->idle(); ++i) {
            clock.advance(std::chrono::milliseconds(5));
            runFor(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(mixer->presets->idle());
    }
};

TEST_F(PresetMenu, ChoosingSavingAndDeletingPresetsOfALoadedSlot) {
    launch();
    ASSERT_TRUE(loads(1, "Delay"));
    auto presets = menu(1);
    EXPECT_EQ(titles(*presets), (QStringList{"Eighth Echo", "Dotted Eighth", "Quarter Dub", "Sixteenth Slap",
                                             "Triplet Trail", "Half Note Wash", "-", "Save Preset…"}));
    trigger(item(*presets, "Quarter Dub"));
    EXPECT_EQ(rack().slots[1]->preset, "Quarter Dub") << rack().message.toStdString();
    EXPECT_EQ(rack().message, "Delay · Quarter Dub");
    EXPECT_TRUE(item(*menu(1), "Quarter Dub")->isChecked());

    // The picker of a loaded slot offers the same menu.
    mixer->chooseSlot(1, mixer->strips[0]->rows()[1]->chooser());
    auto* picker = qobject_cast<views::PluginPicker*>(mixer->picker->content());
    ASSERT_TRUE(picker && picker->presetsButton());
    mixer->picker->close();
    // So does the editor window, above the generic view; after a preset it shows the new instance.
    mixer->openEditor(1);
    ASSERT_TRUE(runUntil([&] { return rack().slots[1]->editor != nullptr; }));
    auto& window = static_cast<views::SlotEditorWindow&>(*rack().slots[1]->editor).window();
    ASSERT_TRUE(window.presetControl() && window.genericEditor());
    EXPECT_LT(window.presetControl()->geometry().bottom(), window.genericEditor()->geometry().top());
    trigger(item(*menu(1), "Dotted Eighth"));
    ASSERT_TRUE(runUntil([&] { return rack().slots[1]->editor != nullptr; }));
    EXPECT_TRUE(rack().slots[1]->editor->isVisible());
    trigger(item(*menu(1), "Quarter Dub"));

    int asked = 0;
    mixer->askPresetName = [] { return QStringLiteral("My Echo"); };
    mixer->confirm = [&](const QString& question) {
        ++asked;
        EXPECT_EQ(question, "Replace the preset \u201CMy Echo\u201D?");
        return false;
    };
    trigger(item(*menu(1), "Save Preset…"));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(rack().message, "Delay · saved preset My Echo");
    auto saved = menu(1);
    EXPECT_TRUE(titles(*saved).contains("My Echo"));
    EXPECT_TRUE(titles(*saved).contains("Delete Preset…"));  // the slot is on it now

    // Saving over a name asks first; no is no.
    trigger(item(*saved, "Save Preset…"));
    EXPECT_EQ(asked, 1);

    mixer->confirm = [](const QString& question) {
        EXPECT_EQ(question, "Delete the preset \u201CMy Echo\u201D?");
        return true;
    };
    trigger(item(*menu(1), "Delete Preset…"));
    EXPECT_EQ(rack().message, "Delay · deleted preset My Echo");
    EXPECT_FALSE(titles(*menu(1)).contains("My Echo"));
    EXPECT_FALSE(rack().slots[1]->preset);
}

}  // namespace
}  // namespace tb::test
