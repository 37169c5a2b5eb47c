// "Presets ›" of a loaded slot, in the chooser and the editor window: the plug-in's
// own presets by bank, the player's, saving the slot's sound and deleting a preset.
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>

#include "app/Mixer.h"
#include "rack/Presets.h"
#include "rack/Rack.h"
#include "rack/Text.h"
#include "views/ActionItem.h"

namespace tb {

namespace {

QString quoted(const std::string& name) { return QStringLiteral("\u201C%1\u201D").arg(QString::fromStdString(name)); }

}  // namespace

// Cancel gives nullopt, while OK on an empty field gives an empty string. savePreset() trims the
// name and treats both as no answer.
std::optional<QString> runPresetNameDialog(QWidget* parent) {
    bool ok = false;
    const QString name = QInputDialog::getText(parent, QObject::tr("Save Preset"), QObject::tr("Preset name:"),
                                               QLineEdit::Normal, {}, &ok);
    if (!ok) return std::nullopt;
    return name;
}

bool runConfirmation(QWidget* parent, const QString& question) {
    return QMessageBox::question(parent, QObject::tr("Presets"), question) == QMessageBox::Yes;
}

// Builds a menu without a parent, which the caller owns. A slot without a plug-in or instance
// gives an empty menu; an index outside the rack makes at() throw.
std::unique_ptr<QMenu> Mixer::presetMenu(int32_t index) {
    auto menu = std::make_unique<QMenu>(tr("Presets"));
    const std::shared_ptr<Slot>& slot = rack->slots.at(size_t(index));
    if (!slot->plugin || !slot->instance) return menu;
    QPointer<Mixer> self(this);
    std::weak_ptr<Slot> weak = slot;
    // Every action acts only while the slot object is the one the menu was made for.
    auto add = [&](QMenu* into, const QString& title, std::function<void()> act) {
        auto* item = new views::ActionItem(title, into);
        // The weak pointer keeps the menu from holding a removed slot alive. expired() is tested
        // as well, because the null that lock() then gives would compare equal to a null entry. A
        // slot that has moved to another index no longer matches either. As `self` is tested here,
        // the actions passed in use it without a test of their own.
        item->performAction = [self, weak, index, act = std::move(act)] {
            if (self && !weak.expired() && self->rack->slots.at(size_t(index)) == weak.lock()) act();
        };
        into->addAction(item);
        return item;
    };
    const std::optional<std::vector<platform::Preset>> list = presets->list(*slot->plugin, slot->instance);
    if (!list) {
        menu->addAction(tr("Reading Presets\u2026"))->setEnabled(false);
    } else {
        std::map<std::string, QMenu*> banks;
        bool player = false, current = false;
        for (const platform::Preset& preset : *list) {
            // One separator goes in before the first player preset, so the two groups stay apart
            // only if the list has the plug-in's own presets first.
            if (preset.player && !player) {
                menu->addSeparator();
                player = true;
            }
            QMenu* into = menu.get();
            if (!preset.bank.empty() && !preset.player) {
                // operator[] adds a null entry for a bank not met before, and the reference lets
                // the new submenu be stored in it. Own presets from banks A, B, A give two
                // submenus, with the third preset joining the first in A.
                QMenu*& bank = banks[preset.bank];
                if (!bank) bank = menu->addMenu(QString::fromStdString(preset.bank));
                into = bank;
            }
            auto* item = add(into, QString::fromStdString(preset.name), [self, index, preset] {
                self->presets->choose(index, preset);
            });
            item->setCheckable(true);
            item->setChecked(slot->preset == preset.name);
            // Delete is offered only for a player preset that the slot is on; one of the plug-in's
            // own with that name does not count.
            current = current || (preset.player && slot->preset == preset.name);
        }
        if (list->empty()) menu->addAction(tr("No Presets"))->setEnabled(false);
        menu->addSeparator();
        add(menu.get(), tr("Save Preset\u2026"), [self, index] { self->savePreset(index); });
        if (current) {
            // `current` is true only when the loop met such a preset, so this search finds one.
            // The action takes a copy of it, since the list ends with this function.
            const auto chosen = std::find_if(list->begin(), list->end(), [&](const platform::Preset& p) {
                return p.player && slot->preset == p.name;
            });
            add(menu.get(), tr("Delete Preset\u2026"), [self, index, preset = *chosen] {
                self->deletePreset(index, preset);
            });
        }
    }
    return menu;
}

void Mixer::savePreset(int32_t index) {
    // A copy of the pointer, not a reference: the old object stays alive, so its address cannot be
    // reused, and the comparisons below still tell whether the rack replaced it during a question.
    const std::shared_ptr<Slot> slot = rack->slots.at(size_t(index));
    if (!slot->plugin || !slot->instance) return;
    const std::optional<QString> answer = askPresetName();
    // "  Lead " is saved as "Lead", and a name of spaces only saves nothing.
    if (!answer || answer->trimmed().isEmpty() || rack->slots.at(size_t(index)) != slot) return;
    const std::string name = answer->trimmed().toStdString();
    // Only the player's presets are checked for a clash. The slot is compared again afterwards
    // because this second question can also outlast it.
    if (presets->hasPlayerPreset(*slot->plugin, name) &&
        !confirm(fill(tr("Replace the preset %@?"), {quoted(name)})))
        return;
    if (rack->slots.at(size_t(index)) == slot) presets->save(index, name);
}

void Mixer::deletePreset(int32_t index, const platform::Preset& preset) {
    const std::shared_ptr<Slot> slot = rack->slots.at(size_t(index));
    if (!confirm(fill(tr("Delete the preset %@?"), {quoted(preset.name)}))) return;
    if (rack->slots.at(size_t(index)) != slot) return;
    presets->remove(index, preset);
    // The menu offers deletion only for the preset the slot is on, so the slot must stop naming
    // it.
    slot->preset.reset();
    refresh();
}

}  // namespace tb
