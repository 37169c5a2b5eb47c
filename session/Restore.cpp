// Restoring a session: the device and input checks, the 19 loads at once under a
// watchdog, and the apply step that replaces the rack's content without yielding.
#include <algorithm>
#include <chrono>
#include <utility>

#include "devices/Enumeration.h"
#include "platform/tasks/Background.h"
#include "platform/tasks/Callback.h"
#include "platform/tasks/Sleep.h"
#include "platform/tasks/TaskGroup.h"
#include "rack/HostError.h"
#include "rack/Text.h"
#include "session/Restore.h"

namespace tb {

using platform::Task;
using namespace std::chrono_literals;

namespace {

// The longest a change to the rack goes unnoticed while no load ends, give or take the scheduling.
constexpr auto watchdogPeriod = 100ms;

// A slot's load result; the watchdog gives none.
using Loaded = std::optional<std::pair<int32_t, std::shared_ptr<Slot>>>;

// Reads the devices off the main thread, so the rack may change before it resumes and callers must
// check it again. No result counts as no devices, which makes the callers' lookups fail.
Task<std::vector<Device>> scan(platform::audio::DeviceLayer& devices) {
    auto read = [&devices] { return scanDevices(devices, {}); };
    std::optional<std::vector<Device>> list =
        co_await platform::runInBackground(platform::Priority::userInitiated, std::move(read));
    co_return list.value_or(std::vector<Device>{});
}

Task<bool> microphoneGranted(platform::audio::MicrophoneAccess& access) {
    auto ask = [&access](std::function<void(bool)> done) { access.request(std::move(done)); };
    co_return co_await platform::awaitCallback<bool>(std::move(ask));
}

// The index travels with the slot because the loads end in any order. Parameters are taken by
// value so that they live in the coroutine through its suspensions. The first check keeps a load
// from starting once the group is cancelled.
Task<Loaded> restoreInto(std::shared_ptr<Rack> rack, int32_t index, Insert insert, double rate, bool beside) {
    co_await platform::checkCancellation();
    std::shared_ptr<Slot> slot = co_await rack->restoreSlot(index, std::move(insert), rate, beside);
    co_return std::make_pair(index, std::move(slot));
}

// Never returns a value: it ends by an exception, when the rack has changed or the token is
// cancelled.
Task<Loaded> watchdog(Workbench bench, uint64_t revision, std::optional<Device> remembered) {
    auto token = co_await platform::currentToken();
    for (;;) {
        co_await platform::sleepUntil(bench.clock, bench.clock.now() + watchdogPeriod);
        checkRackUnchanged(*bench.rack, revision, remembered, *token);
    }
}

// The pointer leads into `list`, so it must not outlive it; null when no device has the uid.
const Device* findByUid(const std::vector<Device>& list, const std::string& uid) {
    auto found = std::find_if(list.begin(), list.end(), [&](const Device& d) { return d.uid == uid; });
    return found == list.end() ? nullptr : &*found;
}


// The bindings with their parameters' ranges, from the plug-ins as loaded; one whose
// slot has no such parameter (or no plug-in) is dropped.
std::vector<Binding> bindingsFor(const std::vector<ControllerBinding>& saved, const Rack& rack) {
    // A saved binding holds only the controller and the control, so the range is read from the
    // loaded plug-in. The session's slots must therefore already be placed in `rack`.
    std::vector<Binding> out;
    for (const ControllerBinding& b : saved) {
        if (b.control.kind != engine::ControlKind::parameter) {
            out.push_back({b.controller, b.control, {}});
            continue;
        }
        const auto& instance = rack.slots[size_t(b.control.index)]->instance;
        if (!instance) continue;
        for (const platform::Parameter& p : instance->parameters())
            if (p.id == b.control.parameter) out.push_back({b.controller, b.control, {p.minimum, p.maximum, p.scale}});
    }
    return out;
}

}  // namespace

void checkRackUnchanged(const Rack& rack, uint64_t revision, const std::optional<Device>& output,
                        const platform::CancellationToken& token) {
    // Cancellation is tested first, so a cancelled opening ends as Cancelled rather than with a
    // message about the rack. Callers pass the revision and output they noted before suspending,
    // and repeat the check after waits during which either may have changed.
    if (token.cancelled()) throw platform::Cancelled();
    if (rack.terminating || rack.revision != revision || rack.output != output || rack.configuring)
        throw HostError(rackText("Rack changed while opening · kept your current settings"));
}

Task<void> restoreSession(Workbench bench, Session session, uint64_t revision) {
    auto token = co_await platform::currentToken();
    co_await platform::checkCancellation();
    // Noted before the first scan; it may be empty, and then the rack must still have no output
    // later.
    const std::optional<Device> remembered = bench.rack->output;
    const std::vector<Device> list = co_await scan(bench.devices);

    const auto output = std::find_if(list.begin(), list.end(), [&](const Device& d) {
        // `pair` is the zero-based number of the left channel, so the right one must exist too:
        // pair 2 needs at least 4 outputs, as 4 > 3 holds and 3 > 3 does not. The session must
        // name an output here.
        return d.uid == *session.output && d.outputs > session.pair + 1;
    });
    if (output == list.end()) throw HostError(rackText("Session output or channel pair unavailable"));
    std::optional<Device> input;
    // A missing input is no failure yet; it matters only if some source below uses it.
    if (session.input)
        if (const Device* found = findByUid(list, *session.input)) input = *found;

    if (std::any_of(session.sources.begin(), session.sources.end(), [](auto& s) { return bool(s); })) {
        const auto unavailable = [] {
            return HostError(rackText("Session input unavailable or microphone access denied"));
        };
        if (!input) throw unavailable();
        // Channels count from zero: a source whose right channel is 1 needs an input with at least
        // 2.
        for (const auto& source : session.sources)
            if (source && source->right >= input->inputs) throw unavailable();
        // Asked last, so a session that fails the checks above brings up no request.
        if (!co_await microphoneGranted(bench.microphone)) throw unavailable();
    }
    // The scan and the microphone request both suspended, so the rack is checked before its
    // message is touched.
    checkRackUnchanged(*bench.rack, revision, remembered, *token);
    bench.rack->message = rackText("Restoring session…");
    bench.desk.refresh();

    std::vector<std::shared_ptr<Slot>> slots =
        co_await loadSessionSlots(bench, session, *output, revision, remembered);
    co_await applySession(bench, session, std::move(slots), *output, input, revision, remembered);
}

Task<std::vector<std::shared_ptr<Slot>>> loadSessionSlots(Workbench bench, const Session& session,
                                                          Device output, uint64_t revision,
                                                          std::optional<Device> remembered) {
    // `session` is held by reference through all the loads, so the caller must keep it alive until
    // this task ends, as one that awaits it with a local session does.
    auto token = co_await platform::currentToken();
    using Slots = std::vector<std::shared_ptr<Slot>>;
    // The closure is kept in a local because the coroutine it starts reads its captures from it
    // after each suspension.
    std::function<Task<Slots>(platform::TaskGroup<Loaded>&)> body =
        [&](platform::TaskGroup<Loaded>& group) -> Task<Slots> {
        // `pluginsBeside` is answered from the session's units, not from the plug-ins still in the
        // rack. There must be one unit per slot.
        for (int32_t i = 0; i < engine::slotCount; ++i)
            group.add(restoreInto(bench.rack, i, session.units[size_t(i)], output.rate,
                                  pluginsBeside(i, [&](int32_t k) -> const std::optional<Plugin>& {
                                      return session.units[size_t(k)].plugin;
                                  })));
        // Without it a load that hangs would hide a change to the rack, since `next` returns only
        // when a child ends.
        group.add(watchdog(bench, revision, remembered));
        // In slot order, whatever order the loads end in.
        Slots slots(size_t(engine::slotCount));
        // Counts loaded slots, not children: with 19 slots the group has 20 children, and the loop
        // ends while the watchdog still runs. If slot 4 arrives first it goes to `slots[4]` and
        // `arrived` becomes 1.
        for (int32_t arrived = 0; arrived < engine::slotCount;) {
            // A failing child (the watchdog, a cancelled load) fails the group here.
            std::optional<Loaded> next = co_await group.next();
            // Catches a change made since the watchdog last looked.
            checkRackUnchanged(*bench.rack, revision, remembered, *token);
            if (!next) throw platform::Cancelled();  // no child left: only when cancelled
            if (!*next) continue;
            slots[size_t((*next)->first)] = std::move((*next)->second);
            ++arrived;
        }
        // The watchdog would not end by itself.
        group.cancelAll();  // the watchdog
        co_return slots;
    };
    co_return co_await platform::withTaskGroup<Loaded>(body);
}

Task<void> applySession(Workbench bench, const Session& session, std::vector<std::shared_ptr<Slot>> slots,
                        Device output, std::optional<Device> input, uint64_t revision,
                        std::optional<Device> remembered) {
    auto token = co_await platform::currentToken();
    Rack& rack = *bench.rack;
    checkRackUnchanged(rack, revision, remembered, *token);
    // Loading can take long enough for a device to be unplugged, so the devices are read again.
    // They are compared whole rather than by uid, before anything in the rack is changed.
    const std::vector<Device> list = co_await scan(bench.devices);
    checkRackUnchanged(rack, revision, remembered, *token);
    const auto present = [&](const Device& d) { return std::find(list.begin(), list.end(), d) != list.end(); };
    if (!present(output) || (input && !present(*input)))
        throw HostError(rackText("Audio devices changed during loading · reopen session"));

    // From here on nothing fails and nothing yields.
    bench.desk.closePicker();
    // The engine stops before the slots are exchanged and starts again as the last step, when the
    // whole rack is in place.
    rack.engine->stop();
    rack.stopRecording();
    rack.engine->setRun(0);
    bench.desk.panic();
    bench.desk.setPiano(session.piano);
    // Makes work begun on the old rack fail its own check: a capture that noted revision 7 now
    // finds 8 and throws.
    rack.revision += 1;
    rack.focus = int32_t(session.focus);
    rack.input = input;
    std::copy(session.sources.begin(), session.sources.end(), rack.sources.begin());
    rack.output = output;
    rack.pair = int32_t(session.pair);
    bench.desk.showTempo(session.tempo);
    rack.engine->setTempo(session.tempo);
    for (int32_t strip = 0; strip < 5; ++strip) {
        const Level& level = session.levels[size_t(strip)];
        bench.desk.showLevel(strip, level);
        // Five strips have a level, but only the first four have a sequence.
        if (strip < 4) rack.engine->sequence(level.sequence, strip);
        bench.desk.applyLevel(strip);
    }
    for (int32_t i = 0; i < engine::slotCount; ++i) rack.place(i, slots[size_t(i)]);
    // Must follow the placing, because `bindingsFor` looks up parameters in the slots now in the
    // rack. Bindings to a plug-in that failed to load are dropped.
    rack.learn.restore(bindingsFor(session.controllers, rack));
    // A slot with a problem is placed like the others and does not fail the opening; it is only
    // counted for the message.
    const auto failed = std::count_if(slots.begin(), slots.end(), [](auto& s) { return bool(s->problem); });
    if (failed == 0)
        rack.message = rackText("Session loaded");
    else if (failed == 1)
        rack.message = rackText("One AU unavailable · Retry in slot menu");
    else
        rack.message = fill(rackText("%ld AUs unavailable · Retry in slot menu"), {QString::number(failed)});
    // Only the first plug-in that refused its state is named, even if several did.
    const auto refused = std::find_if(slots.begin(), slots.end(), [](auto& s) { return s->stateRefused; });
    if (refused != slots.end()) rack.message += " · " + refusedStateText(*(*refused)->plugin);
    rack.startEngine();
}

}  // namespace tb
