#pragma once
// What the plug-in picker lists for a slot: the catalog entries of the slot's kind,
// filtered by a typed query, and the same entries grouped by maker.
#include <cstdint>
#include <string>
#include <vector>

#include <QString>

#include "catalog/Plugin.h"

namespace tb {

// Slots 0, 4, 8 and 12 are the tracks' instrument slots.
inline bool isInstrumentSlot(int64_t index) { return index >= 0 && index < 16 && index % 4 == 0; }

// The entries that fit a slot (instruments for an instrument slot, effects for any
// other), in catalog order.
std::vector<Plugin> pluginsForSlot(const std::vector<Plugin>& plugins, bool instrument);

// The entries whose name contains the trimmed query, ignoring case and accents:
// those that start with it first, then the others, each in catalog order. An empty
// query gives the whole catalog.
std::vector<Plugin> filterPlugins(const std::vector<Plugin>& catalog, const QString& query);

struct BrandGroup {
    std::string brand;
    std::vector<Plugin> plugins;  // in catalog order
};

// The entries grouped by brand, brands in plain text order.
std::vector<BrandGroup> groupByBrand(const std::vector<Plugin>& plugins);

}  // namespace tb
