// Building a session from the live rack. Each plug-in's state is taken and serialized
// off the main thread; a change to the rack meanwhile fails the capture rather than
// mixing two racks in one document.
#include "platform/tasks/Background.h"
#include "rack/HostError.h"
#include "rack/Text.h"
#include "session/Base64.h"
#include "session/Restore.h"
#include "session/StateBudget.h"

namespace tb {

using platform::Task;

Task<Session> captureSession(Workbench bench) {
    const std::shared_ptr<Rack> rack = bench.rack;
    if (!rack->output) throw HostError(rackText("Select an output before saving"));
    const uint64_t revision = rack->revision;
    const Device output = *rack->output;
    const auto unchanged = [&] {
        if (rack->revision != revision || !rack->output || !(*rack->output == output))
            throw HostError(rackText("Rack changed during save · try again"));
    };

    int64_t budget = sessionLimit;  // of base64 text
    StateBudget expansion;
    const auto unwritable = [] {
        return PlatformFailure(platform::Error{platform::unwritableListText, platform::status::paramError});
    };
    Session session;
    for (int32_t i = 0; i < engine::slotCount; ++i) {
        const std::shared_ptr<Slot> slot = rack->slots[size_t(i)];
        std::optional<platform::Bytes> state = slot->savedState;
        // A plug-in that refused its saved state runs with defaults: keep the saved one.
        if (const auto instance = slot->instance; instance && !slot->stateRefused) {
            auto serialize = [instance] { return platform::toBinaryPropertyList(instance->fullState()); };
            platform::Bytes live = co_await platform::runInBackground(platform::Priority::userInitiated,
                                                                      std::move(serialize));
            if (live.empty()) throw unwritable();
            unchanged();
            if (rack->slots[size_t(i)]->instance != instance)
                throw HostError(rackText("Rack changed during save · try again"));
            state = std::move(live);
        }
        if (state) {
            if (int64_t(state->size()) > budget / 4 * 3) throw HostError(rackText("Session exceeds 64 MiB"));
            budget -= base64Length(int64_t(state->size()));
            // A file whose states together expand to more than opening accepts is no save.
            if (!expansion.take(*state)) throw unwritable();
        }
        session.units.push_back({slot->plugin, std::move(state), slot->bypass, slot->preset});
    }
    unchanged();

    for (int32_t strip = 0; strip < 5; ++strip) session.levels.push_back(bench.desk.level(strip));
    session.tempo = rack->engine->tempo();
    session.piano = bench.desk.piano();
    session.focus = rack->focus;
    session.output = output.uid;
    if (rack->input) session.input = rack->input->uid;
    session.pair = rack->pair;
    session.sources.assign(rack->sources.begin(), rack->sources.end());
    for (const Binding& b : rack->learn.bindings()) session.controllers.push_back({b.controller, b.control});
    co_return session;
}

}  // namespace tb
