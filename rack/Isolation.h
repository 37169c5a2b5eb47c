#pragma once
// Where the rack's plug-ins run: the machine's choice, kept in its settings, not in a
// session.
#include <QString>

#include <cstdint>
#include <optional>

#include "catalog/Plugin.h"
#include "engine/Graph.h"

namespace tb {

enum class Isolation {
    perStrip,   // one helper process per strip, built-in units on it included
    perPlugin,  // one helper process per plug-in; built-in units in this process
    inProcess,  // every unit in this process
};

// The stored choice (one process per strip when there is none), unless the
// environment's TONEBENCH_IN_PROCESS (anything but empty or 0) asks for every plug-in
// in process. Main thread; reads the settings.
Isolation storedIsolation();
bool isolationOverridden();
void storeIsolation(Isolation isolation);

// "One Process per Strip", "One Process per Plug-in", "In Process"
QString isolationTitle(Isolation isolation);

// The program's own units: trusted code, so isolated only where that saves a strip a
// round trip to its helper.
bool isBuiltIn(const Plugin& plugin);

// Whether the slots of `index`'s strip other than it hold a unit that is not built in;
// `pluginAt(i)` is slot i's optional plug-in.
template <typename PluginAt>
bool pluginsBeside(int32_t index, PluginAt pluginAt) {
    const int32_t first = index / 4 * 4;
    const int32_t end = index < 16 ? first + 4 : engine::slotCount;  // the master's three
    for (int32_t i = first; i < end; ++i) {
        const std::optional<Plugin>& plugin = pluginAt(i);
        if (i != index && plugin && !isBuiltIn(*plugin)) return true;
    }
    return false;
}

}  // namespace tb
