#pragma once
// One plug-in slot of the rack, and the records a load passes around. A slot object
// is never reused for other content: the rack replaces it, and asynchronous work
// that captured it compares identities before it acts.
#include <QString>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

#include "catalog/Plugin.h"
#include "platform/files/Property.h"
#include "platform/tasks/Spawn.h"
#include "platform/units/Unit.h"
#include "rack/EditorWindow.h"

namespace tb {

struct Slot {
    std::optional<Plugin> plugin;
    std::optional<platform::Bytes> savedState;  // a serialized property list
    std::shared_ptr<platform::Unit> instance;
    bool loading = false;
    std::optional<platform::AnyTaskHandle> loadTask;
    bool bypass = false;
    int64_t generation = 0;
    int64_t monitorRequest = 0;
    std::optional<QString> problem;
    // The instance refused `savedState` and runs with its defaults; a save writes the
    // saved state, not the instance's, so that nothing of it is lost.
    bool stateRefused = false;
    std::shared_ptr<EditorWindow> editor;
    bool editorLocked = false;
    bool wasVisible = false;
    std::optional<platform::Unit::ObserverToken> invalidation;
    bool disconnected = false;
    uint64_t reportedMisses = 0;  // the instance's missed blocks the status line has shown
    // The preset the instance was last set to or saved as; the state stays the truth.
    std::optional<std::string> preset;

    // Forgets the instance and everything attached to it; plugin, saved state, bypass
    // and problem stay.
    void unload();
};

// A new instance on its way from the instantiation to the waiting load.
struct PendingUnit {
    std::shared_ptr<platform::Unit> instance;
    bool stateRefused = false;
};

// What a load gives: the instance, and whether it refused the state it was given.
struct LoadedUnit {
    std::shared_ptr<platform::Unit> instance;
    bool stateRefused = false;
};

// Shared by a load's waiting side (strongly) and its instantiation task (weakly).
struct UnitRequest {
    std::optional<std::variant<PendingUnit, std::exception_ptr>> result;
};

// One slot's content as a session stores it.
struct Insert {
    std::optional<Plugin> plugin;
    std::optional<platform::Bytes> state;
    bool bypass = false;
    std::optional<std::string> preset = std::nullopt;
    bool operator==(const Insert&) const = default;
};

// Marks the slot disconnected, for the rack's next poll, when `unit` is invalidated
// while the slot still holds the same instance.
void observeInvalidation(const std::shared_ptr<Slot>& slot, platform::Unit& unit);

}  // namespace tb
