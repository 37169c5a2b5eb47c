// Putting plug-ins into slots: assignment, placement, the load with its time-out,
// saved state and bus set-up, and the slots a session restores.
#include <cmath>

#include "platform/tasks/Background.h"
#include "platform/tasks/Callback.h"
#include "platform/tasks/Sleep.h"
#include "rack/HostError.h"
#include "rack/Rack.h"
#include "rack/Text.h"

namespace tb {

using namespace std::chrono_literals;
using platform::Task;

namespace {

// The limit covers instantiation, restoring the state and setting up the buses together, since
// load waits for their joint outcome.
constexpr auto loadTimeout = 30s;
constexpr auto pollInterval = 20ms;

// The status line's text and, where the host layer knows it, why the load failed: for
// the slot's tooltip, so that a broken package tells from a host fault.
std::optional<QString> withReason(const QString& message, const std::exception_ptr& error) {
    // Rethrowing is how the stored exception's type is found. Only a PlatformFailure with a detail
    // yields text; for anything else the slot gets no problem text from here.
    try {
        std::rethrow_exception(error);
    } catch (const PlatformFailure& failure) {
        if (!failure.error.detail.empty()) return message + "\n" + QString::fromStdString(failure.error.detail);
    } catch (...) {
    }
    return std::nullopt;
}

using Made = std::pair<std::shared_ptr<platform::Unit>, std::optional<platform::Error>>;

// Instantiates the plug-in and restores its state, then records the outcome in the
// request, unless the waiting side is gone (it gives up at the deadline); a dropped
// outcome releases the unit.
Task<void> instantiation(platform::Registry& registry, std::weak_ptr<UnitRequest> request,
                         platform::Hosting hosting, Plugin plugin, std::optional<platform::Bytes> state,
                         std::optional<double> rate) {
    // The waiting side holds the request until it takes the outcome or gives up at the
    // deadline, so an outcome that finds it gone is late; the clock it lent may be gone too.
    auto record = [&](std::variant<PendingUnit, std::exception_ptr> outcome) {
        if (auto r = request.lock()) r->result = std::move(outcome);
    };
    const platform::ComponentDescription description{plugin.type, plugin.subtype, plugin.maker, 0, 0};
    // Adapts the registry's two-argument callback to the single value that awaitCallback delivers,
    // hence the pair.
    auto start = [&registry, description, hosting](std::function<void(Made)> done) {
        registry.instantiate(description, hosting,
                             [done](std::shared_ptr<platform::Unit> unit, std::optional<platform::Error> error) {
                                 done(Made{std::move(unit), std::move(error)});
                             });
    };
    Made made;
    try {
        made = co_await platform::awaitCallback<Made>(start);
    } catch (...) {
        record(std::current_exception());
        co_return;
    }
    if (made.second || !made.first) {
        record(std::make_exception_ptr(
            PlatformFailure(made.second.value_or(platform::Error{"No instance", platform::status::paramError}))));
        co_return;
    }
    auto unit = made.first;
    // Captures copies, so the background work doesn't depend on this coroutine's frame and keeps
    // the unit alive while it runs.
    auto restore = [unit, state, rate, plugin] { return applyState(*unit, state, rate, plugin); };
    bool refused = false;
    try {
        refused = co_await platform::runInBackground(platform::Priority::userInitiated, restore);
    } catch (...) {
        record(std::current_exception());
        co_return;
    }
    record(PendingUnit{unit, refused});
}

// Bridges the unit calls that return an optional error to exceptions: an engaged value throws, an
// empty one means success.
platform::Status checked(std::optional<platform::Error> error) {
    if (error) throw PlatformFailure(std::move(*error));
    return platform::status::ok;
}

}  // namespace

QString refusedStateText(const Plugin& plugin) {
    return fill(rackText("%@ refused its saved state"), {QString::fromStdString(plugin.name)});
}

void configureBuses(platform::Unit& unit, double rate, const Plugin& plugin) {
    // Written as !(rate > 0) so that NaN is rejected along with zero and negative rates.
    if (!(rate > 0) || !std::isfinite(rate) || unit.outputBusCount() == 0)
        throw HostError(rackText("No stereo output"));
    // Only effects need an input bus; an instrument is set up by its output alone.
    if (!plugin.isInstrument()) {
        if (unit.inputBusCount() == 0) throw HostError(rackText("No effect input"));
        checked(unit.setInputFormat(0, rate, 2));
    }
    checked(unit.setOutputFormat(0, rate, 2));
    // Uses the engine's upper limit instead of the current buffer size. startEngine refuses larger
    // buffers, so a change of buffer at the same rate needs no new set-up, and selectOutput skips
    // it.
    unit.setMaximumFramesToRender(engine::maxFrames);
}

// Returns true when the unit refused its state. Data that can't be parsed, or isn't a dictionary
// at the top, throws instead and ends the load. Without a state the unit keeps its defaults.
bool applyState(platform::Unit& unit, const std::optional<platform::Bytes>& state,
                std::optional<double> rate, const Plugin& plugin) {
    bool refused = false;
    if (state) {
        std::string error;
        auto parsed = platform::parsePropertyList(*state, error);
        if (!parsed) throw PlatformFailure(platform::Error{error, platform::status::paramError});
        const auto* dictionary = parsed->get<platform::PropertyDict>();
        if (!dictionary) throw HostError(rackText("Invalid AU state"));
        // A plug-in that refuses its state still loads, with its defaults.
        refused = unit.setFullState(*dictionary).has_value();
    }
    // No rate means no output is chosen yet; loadTask or selectOutput sets up the buses once there
    // is one.
    if (rate) configureBuses(unit, *rate, plugin);
    return refused;
}

// Runs the instantiation as a separate task and looks for its outcome every 20 ms, so a plug-in
// that never answers can't hold the caller past the deadline. Leaving this function releases the
// only lasting hold on the request, after which a late outcome finds it gone and is dropped.
Task<LoadedUnit> Rack::load(platform::Hosting hosting, Plugin plugin, std::optional<platform::Bytes> state,
                            std::optional<double> rate) {
    auto self = shared_from_this();  // the engine binds the clock at the end
    auto request = std::make_shared<UnitRequest>();
    // A load that was cancelled before it began doesn't start an instantiation at all.
    co_await platform::checkCancellation();
    const platform::Instant deadline = clock_.now() + loadTimeout;
    auto making = platform::spawn(instantiation(registry_, request, std::move(hosting), plugin, state, rate));
    for (;;) {
        // Checked ahead of the deadline, so an outcome that is already there counts even when time
        // has just run out.
        if (request->result) {
            making.cancel();
            if (auto* error = std::get_if<std::exception_ptr>(&*request->result)) std::rethrow_exception(*error);
            const PendingUnit pending = std::get<PendingUnit>(*request->result);
            engine->bindClock(*pending.instance);
            co_return LoadedUnit{pending.instance, pending.stateRefused};
        }
        if (clock_.now() >= deadline) {
            making.cancel();
            throw HostError(rackText("AU timed out · Retry"));
        }
        try {
            // Capped at the deadline: with 10 ms left it sleeps 10 ms, not 20.
            co_await platform::sleepUntil(clock_, std::min(clock_.now() + pollInterval, deadline));
        } catch (const platform::Cancelled&) {
            making.cancel();
            throw;
        }
    }
}

// Swaps a slot's content; assign and restartTask stop the engine before calling it. The engine
// gives up its raw pointer before the old slot unloads the unit behind it, and the new unit goes
// in last, once bypass is set and its invalidation is observed.
void Rack::place(int32_t index, std::shared_ptr<Slot> slot) {
    engine->install(nullptr, index);
    slots[index]->unload();
    slots[index] = std::move(slot);
    const auto& current = slots[index];
    engine->bypass(current->bypass, index);
    if (current->instance) {
        observeInvalidation(current, *current->instance);
        engine->install(current->instance.get(), index);
    }
}

// Puts a plug-in, a source or nothing into a slot. The slot is in place and marked as loading
// straight away and the engine restarts without the unit; loadTask adds it later, so the rest of
// the mix plays meanwhile.
void Rack::assign(int32_t index, std::optional<Plugin> plugin, std::optional<Source> source) {
    if (terminating) return;
    revision += 1;
    // An instrument slot given no source clears its strip's source. Four slots make a strip, so
    // slots 4 to 7 map to entry 1.
    if (engine::isInstrumentSlot(index)) sources[index / 4] = source;
    engine->stop();

    // A reference to the array element, not a copy: place replaces what it names, so everything
    // needed from the old slot is read before that.
    const auto& old = slots[index];
    // Retrying a slot whose load failed or timed out keeps what it was to be loaded with.
    const bool retry = !old->instance && plugin && old->plugin && *plugin == *old->plugin;
    auto slot = std::make_shared<Slot>();
    slot->plugin = plugin;
    if (retry) {
        slot->savedState = old->savedState;
        slot->bypass = old->bypass;
        slot->preset = old->preset;
    }
    slot->loading = bool(plugin);
    // Controller assignments are dropped for new content but kept for a retry, which brings back
    // the same plug-in.
    if (!retry) learn.forgetSlot(index);
    place(index, slot);

    // Set before startEngine, which may replace it with an output or input error.
    message = plugin ? fill(rackText("Loading %@…"), {QString::fromStdString(plugin->name)})
                     : rackText("Removed");
    if (source) message = sourceTitle(*source);
    startEngine();
    if (plugin) slot->loadTask = platform::spawn(loadTask(shared_from_this(), slot, index, *plugin));
    if (retry) retryStrip(index);
}

// Loads the strip's other failed plug-ins again along with the one being retried. This recurses
// through assign but ends, because assign marks its slot as loading first: with slots 4 and 5
// failed, retrying 4 assigns 5, whose own call finds 4 loading and skips it.
void Rack::retryStrip(int32_t index) {
    if (isolation != Isolation::perStrip) return;
    const int32_t first = index / 4 * 4;
    const int32_t end = index < 16 ? first + 4 : engine::slotCount;
    for (int32_t i = first; i < end; ++i) {
        const Slot& other = *slots[size_t(i)];
        if (i != index && other.plugin && !other.instance && !other.loading) assign(i, other.plugin, std::nullopt);
    }
}

// Carries one load from start to installation. Each exit resets the slot's loadTask, because
// takeHostRequests ignores a reload request while it is set.
Task<void> Rack::loadTask(std::shared_ptr<Rack> rack, std::shared_ptr<Slot> slot, int32_t index,
                          Plugin plugin) {
    // The slot may be replaced during any co_await, so a failure is reported only while this slot
    // is still the one in the rack.
    auto current = [&] { return !rack->terminating && rack->slots[index] == slot; };
    auto fail = [&](const std::exception_ptr& error) {
        if (current()) {
            slot->loading = false;
            rack->message = describe(error);
            slot->problem = withReason(rack->message, error);
            rack->changed();
        }
        slot->loadTask.reset();
    };

    std::optional<double> rate;
    if (rack->output) rate = rack->output->rate;
    LoadedUnit loaded;
    try {
        loaded = co_await rack->load(rack->hostingFor(index, plugin, rack->besidePlugins(index)), plugin,
                                     slot->savedState, rate);
    } catch (const platform::Cancelled&) {
        slot->loadTask.reset();  // unloaded: nothing of this load is applied
        co_return;
    } catch (...) {
        fail(std::current_exception());
        co_return;
    }
    const auto unit = loaded.instance;
    // The output may have changed while the plug-in loaded; follow it until it holds still.
    while (current() && rack->output && (!rate || *rate != rack->output->rate)) {
        rate = rack->output->rate;
        auto buses = [unit, r = *rate, plugin] { configureBuses(*unit, r, plugin); };
        try {
            co_await platform::runInBackground(platform::Priority::userInitiated, buses);
        } catch (const platform::Cancelled&) {
            slot->loadTask.reset();
            co_return;
        } catch (...) {
            fail(std::current_exception());
            co_return;
        }
    }
    // Nothing is awaited after this check, so the steps below don't suspend between it and the
    // installation.
    if (!current()) {
        slot->loadTask.reset();
        co_return;
    }
    rack->engine->stop();
    rack->revision += 1;
    slot->instance = unit;
    slot->stateRefused = loaded.stateRefused;
    observeInvalidation(slot, *unit);
    // Without an output the unit stays in the slot but out of the engine; selectOutput configures
    // and installs it when one is chosen.
    if (rack->output) rack->engine->install(unit.get(), index);
    slot->loading = false;
    if (loaded.stateRefused)
        rack->message = refusedStateText(plugin);
    else
        rack->message = QString::fromStdString(plugin.name) + " · " +
                        (unit->loadedInProcess() ? rackText("in process") : rackText("isolated"));
    rack->startEngine();
    slot->loadTask.reset();
}

// Builds a slot without placing it; that is left to the caller. A failed load still returns a
// slot, with plug-in, state and settings kept, no instance and the reason in problem. Cancellation
// is the exception passed on from the load.
Task<std::shared_ptr<Slot>> Rack::restoreSlot(int32_t index, Insert insert, std::optional<double> rate,
                                              bool besidePlugins) {
    auto slot = std::make_shared<Slot>();
    slot->plugin = insert.plugin;
    slot->savedState = insert.state;
    slot->bypass = insert.bypass;
    slot->preset = insert.preset;
    if (insert.plugin) {
        try {
            const LoadedUnit loaded =
                co_await load(hostingFor(index, *insert.plugin, besidePlugins), *insert.plugin, insert.state, rate);
            slot->instance = loaded.instance;
            slot->stateRefused = loaded.stateRefused;
        } catch (const platform::Cancelled&) {
            throw;  // the restore ends; nothing of it is kept
        } catch (...) {
            slot->problem = describe(std::current_exception());
        }
    }
    co_return slot;
}

}  // namespace tb
