// "Plug-in Isolation ›" in the application menu: where plug-ins run, kept in the
// settings; a choice reloads every plug-in with its state.
#include <QActionGroup>
#include <QMenu>

#include "app/Mixer.h"
#include "app/MixerDesk.h"
#include "rack/HostError.h"
#include "rack/Rack.h"
#include "rack/Text.h"
#include "views/ActionItem.h"

namespace tb {

void Mixer::addIsolationMenu(QMenu* menu) {
    QMenu* choices = menu->addMenu(tr("Plug-in Isolation"));
    auto* group = new QActionGroup(choices);
    std::vector<std::pair<views::ActionItem*, Isolation>> items;
    for (Isolation isolation : {Isolation::perStrip, Isolation::perPlugin, Isolation::inProcess}) {
        auto* item = new views::ActionItem(isolationTitle(isolation), choices);
        item->setCheckable(true);
        item->performAction = [this, isolation] { chooseIsolation(isolation); };
        group->addAction(item);
        choices->addAction(item);
        items.emplace_back(item, isolation);
    }
    // TONEBENCH_IN_PROCESS decides for the whole run: the choices show it and wait.
    connect(choices, &QMenu::aboutToShow, this, [this, items] {
        for (auto [item, isolation] : items) {
            item->setChecked(rack->isolation == isolation);
            item->setEnabled(!isolationOverridden());
        }
    });
}

void Mixer::chooseIsolation(Isolation isolation) {
    if (sessionTask || rack->terminating || isolationOverridden() || isolation == rack->isolation) return;
    storeIsolation(isolation);
    rack->message = fill(tr("Reloading plug-ins · %@…"), {isolationTitle(isolation)});
    refresh();
    sessionTask = platform::spawn(reloadFor(this, isolation));
    lockEditors();
}

platform::Task<void> Mixer::reloadFor(QPointer<Mixer> self, Isolation isolation) {
    if (!self) co_return;
    MixerDesk desk(*self);
    Workbench bench{self->rack, desk, self->host_.devices, self->host_.microphone, self->host_.clock};
    std::exception_ptr failure;
    // The same plug-ins with the same states: a clean rack stays clean.
    const bool clean = !self->unsavedChanges();
    try {
        co_await reloadPlugins(bench, isolation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) self->rack->message = describe(failure);
    else if (clean) self->savedRevision = self->rack->revision;
    self->refresh();
    self->endSessionTask();
}

}  // namespace tb
