#pragma once
// The catalog scan: every instrument, effect and music effect of the registry as a
// Plugin, sorted by name.
#include <string>
#include <vector>

#include "catalog/Plugin.h"
#include "platform/units/Registry.h"

namespace tb {

struct BrandAndName {
    std::string brand;
    std::string name;
};

// Splits a component's display name ("Maker: Name") into brand and name; a name
// without a maker part gets the maker code in quotes, or "Other", as its brand.
BrandAndName splitComponentName(const std::string& componentName, platform::FourCC maker);

// Sorts ascending by name, case-insensitively and with runs of digits compared by
// value; entries whose names compare the same keep their order.
void sortByName(std::vector<Plugin>& plugins);

// Walks the registry for instruments, effects and music effects, in that order, and
// returns them sorted by name. Components whose description or name cannot be read
// are left out.
std::vector<Plugin> scanCatalog(platform::Registry& registry);

}  // namespace tb
