#pragma once
// The searchable list from which the user puts a plug-in into one slot, with a menu
// of the same entries by maker, the track's audio-input menu on instrument slots,
// and reload and remove buttons when the slot holds a plug-in.
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTableWidget>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "catalog/Plugin.h"
#include "views/Button.h"

class QMenu;

namespace tb::views {

// The slot as it was when the picker was made.
struct PickerSlot {
    int64_t index = 0;
    std::optional<Plugin> plugin;  // the plug-in assigned to the slot, loaded or not
    bool loaded = false;           // the slot has a live instance
};

// What the picker asks of the application.
struct PickerActions {
    // Whether the application still exists and its slot at the picker's index is
    // still the slot object the picker was made for.
    std::function<bool()> current;
    std::function<void()> closePopover;
    // Puts a plug-in, or nothing, into the slot, with no input source.
    std::function<void(std::optional<Plugin>)> assign;
    std::function<std::unique_ptr<QMenu>()> makerMenu;
    std::function<std::unique_ptr<QMenu>()> inputMenu;  // instrument slots
    std::function<std::unique_ptr<QMenu>()> presetMenu = nullptr;  // loaded slots
};

class PluginPicker : public QWidget {
    Q_OBJECT
public:
    PluginPicker(PickerSlot slot, const std::vector<Plugin>& plugins, bool catalogReady,
                 PickerActions actions, QWidget* parent = nullptr);

    // The catalog has been handed to the main thread.
    void catalogArrived(const std::vector<Plugin>& plugins);

    // Puts the entry (or nothing) into the slot, if the slot is still the same.
    void choose(const std::optional<Plugin>& plugin);

    int64_t index() const { return slot_.index; }
    bool instrument() const { return instrument_; }
    const std::vector<Plugin>& results() const { return results_; }
    QLineEdit* search() const { return search_; }
    QTableWidget* table() const { return table_; }
    QLabel* emptyLabel() const { return empty_; }
    Button* makerButton() const { return maker_; }
    Button* inputButton() const { return input_; }
    QToolButton* reloadButton() const { return reload_; }
    QToolButton* removeButton() const { return remove_; }
    QToolButton* presetsButton() const { return presets_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void buildView();
    void refresh();
    void fillTable();
    void select(int row);
    void popUp(QWidget* button, const std::function<std::unique_ptr<QMenu>()>& build);

    QLineEdit* search_ = nullptr;
    QTableWidget* table_ = nullptr;
    QLabel* empty_ = nullptr;
    Button* maker_ = nullptr;
    Button* input_ = nullptr;
    QToolButton* reload_ = nullptr;
    QToolButton* remove_ = nullptr;
    QToolButton* presets_ = nullptr;
    std::vector<Plugin> catalog_;
    std::vector<Plugin> results_;
    PickerSlot slot_;
    bool instrument_;
    bool catalogReady_;
    PickerActions actions_;
};

}  // namespace tb::views
