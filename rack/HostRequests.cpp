// What plug-ins ask of the rack besides reading new values: their latency shown anew,
// their editor window opened or closed, or a new instance with the state they have
// now, made as a reload of the slot makes it, while the rest of the mix plays on.
#include "platform/files/Property.h"
#include "platform/tasks/Background.h"
#include "rack/HostError.h"
#include "rack/Rack.h"
#include "rack/Text.h"

namespace tb {

using platform::Task;

void Rack::takeHostRequests() {
    for (int32_t i = 0; i < engine::slotCount; ++i) {
        const std::shared_ptr<Slot>& slot = slots[size_t(i)];
        if (!slot->instance) continue;
        const uint32_t asked = slot->instance->takeHostRequests();
        if ((asked & platform::hostRequest::reload) && slot->plugin && !slot->loadTask) {
            slot->loadTask = platform::spawn(restartTask(shared_from_this(), slot, i));
            continue;
        }
        if ((asked & platform::hostRequest::latency) && slot->editor)
            slot->editor->showLatency(slot->instance->latency(), output ? output->rate : 0);
        // Closing hides the window, as its close button does; asked both ways in one
        // poll, it stays open.
        if (asked & platform::hostRequest::showEditor)
            showEditor(i);
        else if ((asked & platform::hostRequest::hideEditor) && slot->editor && !slot->editorLocked)
            slot->editor->orderOut();
    }
}

Task<void> Rack::restartTask(std::shared_ptr<Rack> rack, std::shared_ptr<Slot> slot, int32_t index) {
    std::optional<double> rate;
    if (rack->output) rate = rack->output->rate;
    std::shared_ptr<Slot> fresh;
    try {
        // A plug-in that refused its saved state runs with defaults: keep the saved one.
        std::optional<platform::Bytes> state = slot->savedState;
        if (!slot->stateRefused) {
            auto serialize = [unit = slot->instance] { return platform::toBinaryPropertyList(unit->fullState()); };
            state = co_await platform::runInBackground(platform::Priority::userInitiated, std::move(serialize));
        }
        Insert insert{slot->plugin, std::move(state), slot->bypass, slot->preset};
        fresh = co_await rack->restoreSlot(index, std::move(insert), rate, rack->besidePlugins(index));
    } catch (const platform::Cancelled&) {
        slot->loadTask.reset();  // the slot was unloaded meanwhile
        co_return;
    } catch (...) {
        rack->message = describe(std::current_exception());
        rack->changed();
        slot->loadTask.reset();
        co_return;
    }
    slot->loadTask.reset();
    const bool sameOutput = rack->output ? rate == rack->output->rate : !rate;
    if (rack->terminating || rack->slots[size_t(index)] != slot || !sameOutput) co_return;
    // The editor window goes with the old instance; an open one opens on the new one.
    const bool reopen = slot->editor && slot->editor->isVisible() && fresh->instance;
    rack->engine->stop();
    rack->revision += 1;
    rack->place(index, fresh);
    rack->message = fresh->problem ? *fresh->problem
                                   : fill(rackText("%@ restarted"), {QString::fromStdString(fresh->plugin->name)});
    rack->startEngine();
    if (reopen) rack->showEditor(index);
    rack->changed();
}

}  // namespace tb
