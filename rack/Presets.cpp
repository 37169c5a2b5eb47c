/*
 * Lists, applies, saves and deletes plug-in presets in spawned tasks, which do the slow part in
 * the background and then update the rack. Lists are cached by the plug-in's type, subtype and
 * maker: reading fills an entry, and changing erases it after a save or delete. choose takes one
 * of two paths: a program is selected in the loaded instance, while another preset gets a newly
 * loaded instance in a new slot. The rack may change while a task waits, so both paths compare the
 * slot with the one they started from before altering it.
 */
#include "rack/Presets.h"

#include <algorithm>

#include "platform/tasks/Background.h"
#include "rack/HostError.h"
#include "rack/Rack.h"
#include "rack/Text.h"

namespace tb {

using platform::Preset;
using platform::PresetFormat;
using platform::Task;

namespace {

// Turns a returned error into an exception, so that a failure in background work reaches the catch
// blocks of the task awaiting it.
void check(std::optional<platform::Error> error) {
    if (error) throw PlatformFailure(std::move(*error));
}

// Where a preset is one of the instance's own programs: the scheme, then its place.
const std::string programScheme = "program:";

// "program:3" gives 3. A location without the scheme, or with no number after it, gives nothing,
// and choose then treats the preset as one to be read through its format.
std::optional<size_t> programOf(const Preset& preset) {
    if (!preset.location.starts_with(programScheme)) return std::nullopt;
    try {
        return size_t(std::stoul(preset.location.substr(programScheme.size())));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QString named(const char* format, const Plugin& plugin, const std::string& preset) {
    return fill(rackText(format), {QString::fromStdString(plugin.name), QString::fromStdString(preset)});
}

}  // namespace

std::shared_ptr<RackPresets> RackPresets::create(std::shared_ptr<Rack> rack, platform::Registry& registry,
                                                 std::shared_ptr<PresetFormat> folder) {
    return std::shared_ptr<RackPresets>(new RackPresets(std::move(rack), registry, std::move(folder)));
}

RackPresets::RackPresets(std::shared_ptr<Rack> rack, platform::Registry& registry,
                         std::shared_ptr<PresetFormat> folder)
    : rack_(rack), registry_(registry), folder_(std::move(folder)) {}

std::pair<const platform::Component*, PresetFormat*> RackPresets::formatOf(const Plugin& plugin) {
    const platform::ComponentDescription pattern{plugin.type, plugin.subtype, plugin.maker, 0, 0};
    const platform::Component* component = registry_.findNext(nullptr, pattern);
    if (!component) throw HostError(fill(rackText("%@ is not installed"), {QString::fromStdString(plugin.name)}));
    // A component whose provider has no preset format of its own falls back to folder_, so the
    // format returned is borrowed either from the provider or from this object.
    PresetFormat* format = component->provider ? component->provider->presetFormat() : nullptr;
    return {component, format ? format : folder_.get()};
}

void RackPresets::track(platform::AnyTaskHandle task) {
    // Finished handles are dropped whenever a task is added, which keeps the list from growing
    // with every action.
    std::erase_if(tasks_, [](const platform::AnyTaskHandle& t) { return t.done(); });
    tasks_.push_back(std::move(task));
}

bool RackPresets::idle() const {
    return std::all_of(tasks_.begin(), tasks_.end(), [](const platform::AnyTaskHandle& t) { return t.done(); });
}

void RackPresets::report(const QString& message) {
    if (auto rack = rack_.lock()) {
        rack->message = message;
        rack->changed();
    }
}

// An empty list is an answer too, and differs from nothing: a plug-in whose reading failed has an
// empty entry, so asking again does not start another reading. Only reread, or a save or delete
// that erases the entry, leads to one.
std::optional<std::vector<Preset>> RackPresets::list(const Plugin& plugin, std::shared_ptr<platform::Unit> loaded) {
    if (auto it = lists_.find(keyOf(plugin)); it != lists_.end()) return it->second;
    reread(plugin, std::move(loaded));
    return std::nullopt;
}

void RackPresets::reread(const Plugin& plugin, std::shared_ptr<platform::Unit> loaded) {
    bool& busy = reading_[keyOf(plugin)];
    // A request made during a reading is dropped, not queued. The flag is set before the task is
    // spawned, and reading must clear it on each way out or the plug-in could not be read again.
    if (busy) return;
    busy = true;
    track(platform::spawn(reading(shared_from_this(), plugin, std::move(loaded))));
}

bool RackPresets::hasPlayerPreset(const Plugin& plugin, const std::string& name) {
    auto it = lists_.find(keyOf(plugin));
    return it != lists_.end() && std::any_of(it->second.begin(), it->second.end(), [&](const Preset& p) {
               return p.player && p.name == name;
           });
}

Task<void> RackPresets::reading(std::shared_ptr<RackPresets> self, Plugin plugin,
                                std::shared_ptr<platform::Unit> loaded) {
    auto read = [self, plugin, loaded] {
        std::vector<Preset> found;
        if (loaded) {
            const std::vector<platform::UnitProgram> programs = loaded->programs();
            for (size_t i = 0; i < programs.size(); ++i)
                found.push_back({programs[i].name, programs[i].bank, programScheme + std::to_string(i), false});
        }
        auto [component, format] = self->formatOf(plugin);
        for (Preset& preset : format->presets(*component)) found.push_back(std::move(preset));
        return found;
    };
    std::vector<Preset> found;
    try {
        found = co_await platform::runInBackground(platform::Priority::userInitiated, read);
    } catch (const platform::Cancelled&) {
        self->reading_[keyOf(plugin)] = false;
        co_return;
    } catch (...) {
        // A plug-in whose presets cannot be read has none to offer.
    }
    // The flag is cleared and the list stored before listed is called, so a listener can fetch the
    // new list or start another reading at once. After a failure, found is still empty and
    // replaces the earlier list.
    self->reading_[keyOf(plugin)] = false;
    self->lists_[keyOf(plugin)] = std::move(found);
    self->listed();
}

void RackPresets::choose(int32_t index, const Preset& preset) {
    if (const std::optional<size_t> program = programOf(preset))
        track(platform::spawn(selecting(shared_from_this(), index, preset, *program)));
    else
        track(platform::spawn(applying(shared_from_this(), index, preset)));
}

Task<void> RackPresets::selecting(std::shared_ptr<RackPresets> self, int32_t index, Preset preset, size_t program) {
    auto rack = self->rack_.lock();
    if (!rack || rack->terminating) co_return;
    const std::shared_ptr<Slot> slot = rack->slots[size_t(index)];
    const std::shared_ptr<platform::Unit> unit = slot->instance;
    if (!slot->plugin || !unit) co_return;
    auto select = [unit, program, preset] {
        // The list shown may be older than the instance's programs, so the place is checked again:
        // with 3 programs, place 3 is refused.
        if (program >= unit->programs().size())
            throw PlatformFailure(platform::Error{"The preset \xE2\x80\x9C" + preset.name + "\xE2\x80\x9D cannot be read.",
                                                  platform::status::invalidProperty});
        unit->selectProgram(program);
    };
    try {
        co_await platform::runInBackground(platform::Priority::userInitiated, select);
    } catch (const platform::Cancelled&) {
        co_return;
    } catch (...) {
        if (rack->slots[size_t(index)] == slot) self->report(describe(std::current_exception()));
        co_return;
    }
    // The instance is compared as well as the slot, because a slot can lose or change its instance
    // while staying the same object. The preset's name must not be put on a different instance.
    if (rack->slots[size_t(index)] != slot || slot->instance != unit) co_return;
    slot->preset = preset.name;
    rack->revision += 1;
    self->report(named("%@ · %@", *slot->plugin, preset.name));
}

Task<void> RackPresets::applying(std::shared_ptr<RackPresets> self, int32_t index, Preset preset) {
    auto rack = self->rack_.lock();
    if (!rack || rack->terminating) co_return;
    const std::shared_ptr<Slot> slot = rack->slots[size_t(index)];
    if (!slot->plugin || !slot->instance) co_return;
    // A copy, since the slot's own record could change while the task waits.
    const Plugin plugin = *slot->plugin;
    // Asked again after each wait: the rack must not be terminating, and the slot must still be in
    // its place with an instance. A failure is reported only while this holds, so an abandoned
    // choice leaves no message.
    auto current = [&] { return !rack->terminating && rack->slots[size_t(index)] == slot && slot->instance; };
    auto read = [self, plugin, preset] {
        auto [component, format] = self->formatOf(plugin);
        platform::PropertyDict state;
        check(format->read(*component, preset, state));
        return platform::toBinaryPropertyList(state);
    };
    std::optional<double> rate;
    if (rack->output) rate = rack->output->rate;
    platform::Bytes state;
    LoadedUnit loaded;
    try {
        state = co_await platform::runInBackground(platform::Priority::userInitiated, read);
        if (!current()) co_return;
        loaded = co_await rack->load(rack->hostingFor(index, plugin, rack->besidePlugins(index)), plugin, state, rate);
    } catch (const platform::Cancelled&) {
        co_return;
    } catch (...) {
        if (current()) self->report(describe(std::current_exception()));
        co_return;
    }
    // The rate may have changed meanwhile: then the slot's own reload follows it, and
    // this preset comes too late.
    const bool rateHeld = (!rate && !rack->output) || (rate && rack->output && rack->output->rate == *rate);
    if (!current() || !rateHeld) co_return;
    // A unit that refuses a state keeps its defaults, so the new instance is discarded here
    // instead of replacing the sound that is playing.
    if (loaded.stateRefused) {
        self->report(named("%@ refused the preset %@", plugin, preset.name));
        co_return;
    }
    // A new Slot, not a change to the old one: other tasks still waiting on the old slot see a
    // different pointer and give up. Bypass is carried over because it belongs to the place in the
    // rack, not to the preset.
    auto fresh = std::make_shared<Slot>();
    fresh->plugin = plugin;
    fresh->savedState = std::move(state);
    fresh->bypass = slot->bypass;
    fresh->preset = preset.name;
    fresh->instance = loaded.instance;
    // Read before place puts the new slot in, as the window belongs to the old one. The engine is
    // faded and stopped before the swap and started after it, and only then is the editor
    // reopened.
    const bool editorShown = slot->editor && slot->editor->isVisible();
    rack->engine->fadeOut();
    rack->engine->stop();
    rack->revision += 1;
    rack->place(index, fresh);
    rack->message = named("%@ · %@", plugin, preset.name);
    rack->startEngine();
    if (editorShown) self->reopenEditor(index);
}

void RackPresets::save(int32_t index, const std::string& name) {
    auto rack = rack_.lock();
    if (!rack) return;
    const std::shared_ptr<Slot> slot = rack->slots[size_t(index)];
    if (!slot->plugin || !slot->instance) return;
    std::shared_ptr<platform::Unit> unit = slot->instance;
    // The slot and the rack are held weakly, so a save under way does not keep them alive; the
    // unit is held strongly because its state is read in the background.
    std::weak_ptr<Slot> weak = slot;
    auto work = [unit, name](const platform::Component& component, PresetFormat& format) {
        platform::PropertyDict state;
        try {
            state = unit->fullState();
        } catch (const platform::StateUnavailable& failure) {
            throw PlatformFailure(failure.error);
        }
        check(format.save(component, name, state));
    };
    // The slot now sounds as the preset it was saved as, a name the session keeps.
    std::weak_ptr<Rack> owner = rack;
    auto saved = [weak, owner, name] {
        auto s = weak.lock();
        auto r = owner.lock();
        // Saving again under the name the slot already has leaves the revision alone, so it does
        // not count as a change.
        if (!s || !r || s->preset == name) return;
        s->preset = name;
        r->revision += 1;
    };
    track(platform::spawn(changing(shared_from_this(), *slot->plugin,
                                   named("%@ · saved preset %@", *slot->plugin, name), std::move(work), saved)));
}

void RackPresets::remove(int32_t index, const Preset& preset) {
    auto rack = rack_.lock();
    if (!rack) return;
    const std::shared_ptr<Slot> slot = rack->slots[size_t(index)];
    // Presets not marked as the player's are ignored. Unlike save, this needs no loaded instance.
    if (!slot->plugin || !preset.player) return;
    auto work = [preset](const platform::Component& component, PresetFormat& format) {
        check(format.remove(component, preset));
    };
    track(platform::spawn(
        changing(shared_from_this(), *slot->plugin, named("%@ · deleted preset %@", *slot->plugin, preset.name),
                 std::move(work), [] {})));
}

Task<void> RackPresets::changing(std::shared_ptr<RackPresets> self, Plugin plugin, QString done,
                                 std::function<void(const platform::Component&, PresetFormat&)> work,
                                 std::function<void()> succeeded) {
    auto run = [self, plugin, work] {
        auto [component, format] = self->formatOf(plugin);
        work(*component, *format);
    };
    QString message = done;
    try {
        co_await platform::runInBackground(platform::Priority::userInitiated, run);
        // Reached only if the work did not throw. A failure swaps the message for its description,
        // and the cached list is erased either way; a cancelled task leaves both the list and the
        // status line alone.
        succeeded();
    } catch (const platform::Cancelled&) {
        co_return;
    } catch (...) {
        message = describe(std::current_exception());
    }
    // Read again, so that the menus show what is on the disk now.
    self->lists_.erase(keyOf(plugin));
    self->report(message);
}

}  // namespace tb
