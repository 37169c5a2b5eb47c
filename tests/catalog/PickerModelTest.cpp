/*
 * Checks the steps that turn the catalog into what the plug-in picker shows for a slot: choosing
 * the kind that fits the slot, filtering by the typed query and grouping by brand. Each step is
 * tested alone on small lists made by entry(), and names() reduces a result to its names so that
 * the order can be compared too.
 */
#include <gtest/gtest.h>

#include "catalog/PickerModel.h"

namespace tb {
namespace {

using platform::fourcc;

// Subtype and maker are the same for every entry, so results can differ only by type, name and
// brand.
Plugin entry(const char (&type)[5], std::string name, std::string brand = "Acme") {
    return {fourcc(type), fourcc("sub0"), fourcc("Acme"), std::move(brand), std::move(name)};
}

std::vector<std::string> names(const std::vector<Plugin>& list) {
    std::vector<std::string> out;
    for (const Plugin& p : list) out.push_back(p.name);
    return out;
}

TEST(PickerModel, InstrumentSlotsAreTheFirstOfEachTrack) {
    for (int64_t i = 0; i < 19; ++i)
        EXPECT_EQ(isInstrumentSlot(i), i == 0 || i == 4 || i == 8 || i == 12) << i;
    EXPECT_FALSE(isInstrumentSlot(16));
    // -4 is a multiple of four as well, so a test of the remainder alone would accept it.
    EXPECT_FALSE(isInstrumentSlot(-4));
}

TEST(PickerModel, KindFilterKeepsCatalogOrder) {
    std::vector<Plugin> all = {entry("aufx", "Delay"), entry("aumu", "Organ"),
                               entry("aumf", "Arp"), entry("aumu", "Piano")};
    // `true` asks for instruments (aumu). `false` gives the other kinds together, here aufx and
    // aumf, in the order they had.
    EXPECT_EQ(names(pluginsForSlot(all, true)), (std::vector<std::string>{"Organ", "Piano"}));
    EXPECT_EQ(names(pluginsForSlot(all, false)), (std::vector<std::string>{"Delay", "Arp"}));
}

TEST(PickerModel, QueryFilterAndOrder) {
    // Delay has the brand "Vertigo" so that a search for "ver" would find it if brands were
    // searched. Reverb stands before Conversion, and the matches inside a name keep that order.
    std::vector<Plugin> catalog = {entry("aufx", "Reverb"),      entry("aufx", "Verb"),
                                   entry("aufx", "Delay", "Vertigo"), entry("aufx", "Überdrive"),
                                   entry("aufx", "Crème"),       entry("aufx", "Conversion"),
                                   entry("aufx", "Vocoder")};
    struct Case {
        QString query;
        std::vector<std::string> expected;
    } cases[] = {
        {"", names(catalog)},
        {"   \t\n ", names(catalog)},
        // Prefix matches first, then inner ones; the brand is never searched.
        {"ver", {"Verb", "Reverb", "Conversion"}},
        {"  VER  ", {"Verb", "Reverb", "Conversion"}},
        // Accents and capitals match plain lower case, both ways.
        {"uber", {"Überdrive"}},
        {"CREME", {"Crème"}},
        {"crè", {"Crème"}},
        {"xyz", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(filterPlugins(catalog, c.query)), c.expected) << c.query.toStdString();
}

TEST(PickerModel, GroupsByBrandInPlainTextOrder) {
    std::vector<Plugin> list = {entry("aufx", "Echo", "beta"), entry("aufx", "Chorus", "Alpha"),
                                entry("aufx", "Delay", "Beta"), entry("aufx", "Amp", "Alpha")};
    std::vector<BrandGroup> groups = groupByBrand(list);
    ASSERT_EQ(groups.size(), 3u);
    // Brands compare by character code, so capitals come before small letters and "Beta" and
    // "beta" are separate groups. Inside a group the list's order stays: Chorus before Amp.
    EXPECT_EQ(groups[0].brand, "Alpha");
    EXPECT_EQ(names(groups[0].plugins), (std::vector<std::string>{"Chorus", "Amp"}));
    EXPECT_EQ(groups[1].brand, "Beta");
    EXPECT_EQ(groups[2].brand, "beta");
}

}  // namespace
}  // namespace tb
