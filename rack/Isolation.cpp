/*
 * Keeps the choice of where plug-ins run in the machine's settings, stored as a word. An
 * environment override wins when the choice is read but leaves the stored word alone.
 */
#include "rack/Isolation.h"

#include <QSettings>
#include <cstdlib>
#include <cstring>

#include "platform/units/builtin/BuiltinProvider.h"
#include "rack/Text.h"

namespace tb {

namespace {

const char* const key = "isolation";
// Indexed by the Isolation value for both reading and writing, so the order has to match the enum.
const char* const names[] = {"strip", "plugin", "process"};

QSettings settings() { return QSettings(QStringLiteral("Tonebench"), QStringLiteral("Tonebench")); }

}  // namespace

bool isolationOverridden() {
    const char* value = std::getenv("TONEBENCH_IN_PROCESS");
    return value && *value && std::strcmp(value, "0") != 0;
}

Isolation storedIsolation() {
    if (isolationOverridden()) return Isolation::inProcess;
    const QString stored = settings().value(QLatin1String(key)).toString();
    // A missing or unknown word matches nothing and falls back to one process per strip.
    for (int i = 0; i < 3; ++i)
        if (stored == QLatin1String(names[i])) return Isolation(i);
    return Isolation::perStrip;
}

// Writes even while the override is active; the choice then takes effect once the override is
// gone.
void storeIsolation(Isolation isolation) { settings().setValue(QLatin1String(key), QLatin1String(names[int(isolation)])); }

bool isBuiltIn(const Plugin& plugin) { return plugin.maker == platform::builtin::maker; }

QString isolationTitle(Isolation isolation) {
    switch (isolation) {
    case Isolation::perStrip: return rackText("One Process per Strip");
    case Isolation::perPlugin: return rackText("One Process per Plug-in");
    case Isolation::inProcess: break;
    }
    return rackText("In Process");
}

}  // namespace tb
