// Loading every plug-in of the rack again, where the rack's isolation now puts it,
// with the state it has now: what a save would write, restored as an opening would,
// but only the slots change; the mix, the transport and a take being recorded go on.
#include "rack/Text.h"
#include "session/Restore.h"

namespace tb {

using platform::Task;

Task<void> reloadPlugins(Workbench bench, Isolation isolation) {
    Rack& rack = *bench.rack;
    const Isolation before = rack.isolation;
    if (!rack.output) {  // nothing plays: the plug-ins loaded next go where it says
        rack.isolation = isolation;
        rack.message = fill(rackText("Plug-ins reloaded · %@"), {isolationTitle(isolation)});
        co_return;
    }
    const uint64_t revision = rack.revision;
    const std::optional<Device> remembered = rack.output;
    try {
        const Session session = co_await captureSession(bench);
        rack.isolation = isolation;
        auto slots = co_await loadSessionSlots(bench, session, *rack.output, revision, remembered);
        auto token = co_await platform::currentToken();
        checkRackUnchanged(rack, revision, remembered, *token);
        // From here on nothing fails and nothing yields.
        rack.engine->stop();
        rack.revision += 1;
        for (int32_t i = 0; i < engine::slotCount; ++i) rack.place(i, slots[size_t(i)]);
        const auto failed = std::count_if(slots.begin(), slots.end(), [](auto& s) { return bool(s->problem); });
        rack.message = fill(rackText("Plug-ins reloaded · %@"), {isolationTitle(isolation)});
        if (failed == 1) rack.message += " · " + rackText("One AU unavailable · Retry in slot menu");
        if (failed > 1)
            rack.message += " · " + fill(rackText("%ld AUs unavailable · Retry in slot menu"), {QString::number(failed)});
        rack.startEngine();
    } catch (...) {
        rack.isolation = before;
        throw;
    }
}

}  // namespace tb
