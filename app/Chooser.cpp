// The slot chooser: the plug-in picker in the popover, the output menu, the maker
// menu, and the editor windows of the slots.
#include <QMenu>

#include "app/Mixer.h"
#include "catalog/PickerModel.h"
#include "rack/Editors.h"
#include "rack/Presets.h"
#include "rack/Rack.h"
#include "views/ActionItem.h"
#include "views/EditorWindow.h"
#include "views/GenericEditor.h"
#include "views/PluginPicker.h"

namespace tb {

// Indexes 0 to 15 are four slots to a track, so index 6 puts the focus on track 1; higher indexes
// leave the focus where it is. A picker already open is closed before anything new appears. Index
// 19 gets the output menu, other indexes a picker built for that slot.
void Mixer::chooseSlot(int32_t index, QWidget* anchor) {
    if (index <= 15) focusTrack(index / 4);
    if (picker->isShown()) picker->close();
    if (index != 19) {
        picker->show(makePicker(index), anchor);
        return;
    }
    popUp(outputMenu(), *anchor);
}

std::unique_ptr<QMenu> Mixer::outputMenu() {
    auto menu = std::make_unique<QMenu>();
    QPointer<Mixer> self(this);
    for (const Device& device : availableDevices) {
        // Outputs are offered in pairs, so a device with a single channel has nothing to list.
        if (device.outputs <= 1) continue;
        // j is the zero-based first channel of a pair, while the title counts from one: four
        // outputs give j = 0 and 2, shown as 1/2 and 3/4. With five outputs the loop stops at the
        // same two pairs and the fifth channel is not offered.
        for (int32_t j = 0; j < device.outputs - 1; j += 2) {
            auto* item = new views::ActionItem(
                QString::fromStdString(device.name) + QStringLiteral("  %1/%2").arg(j + 1).arg(j + 2),
                menu.get());
            // The device is copied into the action because applyDevices can replace
            // availableDevices while the menu is open.
            item->performAction = [self, device, j] {
                if (self) self->rack->selectOutput(device, j);
            };
            menu->addAction(item);
        }
    }
    return menu;
}

views::PluginPicker* Mixer::makePicker(int32_t index) {
    const std::shared_ptr<Slot>& slot = rack->slots.at(size_t(index));
    views::PickerSlot shown{index, slot->plugin, slot->instance != nullptr};
    QPointer<Mixer> self(this);
    // Held weakly so that an open picker does not keep a replaced slot alive.
    std::weak_ptr<Slot> made = slot;
    views::PickerActions actions;
    // Compares the slot object, not just the index: once another slot sits at this index, the
    // picker no longer stands for what it was opened on.
    actions.current = [self, made, index] {
        return self && !made.expired() && self->rack->slots.at(size_t(index)) == made.lock();
    };
    actions.closePopover = [self] {
        if (self) self->picker->close();
    };
    actions.assign = [self, index](std::optional<Plugin> plugin) {
        if (self) self->rack->assign(index, std::move(plugin), std::nullopt);
    };
    actions.makerMenu = [self, index] { return self ? self->makerMenu(index) : nullptr; };
    actions.inputMenu = [self, index] { return self ? self->inputMenu(index) : nullptr; };
    actions.presetMenu = [self, index] { return self ? self->presetMenu(index) : nullptr; };
    if (slot->plugin && slot->instance) presets->reread(*slot->plugin, slot->instance);  // read while the player looks
    // The picker gets the catalog as it stands now. If it opens before the catalog is there,
    // handOverCatalog passes the plug-ins on later through catalogArrived.
    return new views::PluginPicker(std::move(shown), plugins, catalogReady, std::move(actions));
}

void Mixer::popoverDidClose() { picker->setContent(nullptr); }

std::unique_ptr<QMenu> Mixer::makerMenu(int32_t index) {
    auto menu = std::make_unique<QMenu>();
    QPointer<Mixer> self(this);
    std::weak_ptr<Slot> slot = rack->slots.at(size_t(index));
    for (const BrandGroup& group : groupByBrand(pluginsForSlot(plugins, isInstrumentSlot(index)))) {
        QMenu* submenu = menu->addMenu(QString::fromStdString(group.brand));
        for (const Plugin& plugin : group.plugins) {
            auto* item = new views::ActionItem(QString::fromStdString(plugin.name), submenu);
            // The slot can be replaced while the menu is open; the choice then does nothing
            // instead of landing in the new slot.
            item->performAction = [self, slot, index, plugin] {
                if (self && !slot.expired() && self->rack->slots.at(size_t(index)) == slot.lock())
                    self->rack->assign(index, plugin, std::nullopt);
            };
            submenu->addAction(item);
        }
    }
    return menu;
}

void Mixer::openEditor(int32_t index) {
    // The callbacks below outlive this call, so they hold the rack and the mixer weakly, and an
    // open editor window does not keep either alive through them.
    std::weak_ptr<Rack> weak = rack;
    QPointer<Mixer> self(this);
    tb::openEditor(rack->slots.at(size_t(index)), [weak, self, index](const Slot& slot,
                                                                       std::shared_ptr<platform::EditorView> view) {
        auto window = views::makeEditorWindow(slot, std::move(view));
        // The cast is unchecked: it relies on makeEditorWindow returning a SlotEditorWindow.
        auto& shown = static_cast<views::SlotEditorWindow&>(*window).window();
        shown.addPresetControl([self, index] { return self ? self->presetMenu(index) : nullptr; });
        if (auto rack = weak.lock(); rack && slot.instance)
            shown.showLatency(slot.instance->latency(), rack->output ? rack->output->rate : 0);
        // A plug-in state changed in its editor, generic or its own, is a change of the session.
        auto edited = [weak] {
            if (auto rack = weak.lock()) {
                // The revision goes up before changed() runs, so the refresh it triggers already
                // sees unsaved work. It also makes a device poll in flight drop its result.
                ++rack->revision;
                rack->changed();
            }
        };
        if (auto* generic = shown.genericEditor()) {
            generic->edited = edited;
            generic->offerLearning(weak, index);
        }
        if (auto* own = shown.embeddedEditor()) own->onEdited = edited;
        return window;
    });
}

void Mixer::lockEditors() {
    // The flag follows sessionTask, so this has to run after sessionTask is set, as
    // chooseIsolation does, or the editors get the old state.
    for (const std::shared_ptr<Slot>& slot : rack->slots) lockEditor(*slot, bool(sessionTask));
}

}  // namespace tb
