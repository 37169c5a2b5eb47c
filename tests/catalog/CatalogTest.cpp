/*
 * Checks how registered components become the catalog's list of plug-ins. Each scan test builds a
 * list with component(), and scan() puts it behind a ListedComponents provider in a fresh registry
 * and hands that to scanCatalog, so the machine's own plug-ins play no part. The name tests call
 * splitComponentName directly, and the last test compares Plugin values without a scan. The order
 * of a test's list matters, since it decides between names that sort the same.
 */
#include <gtest/gtest.h>

#include "catalog/Catalog.h"

namespace tb {
namespace {

using platform::fourcc;

// A registry backend that lists exactly the components a test gives it.
class ListedComponents : public platform::ComponentProvider {
public:
    explicit ListedComponents(std::vector<platform::Component> list) : list_(std::move(list)) {}
    std::vector<platform::Component> components() override { return list_; }
    void instantiate(const platform::Component&, const platform::Hosting&,
                     platform::InstantiateCompletion completion) override {
        // Completes with an error and no unit: these components exist to be listed, not run.
        completion(nullptr, platform::Error{"not instantiable"});
    }

private:
    std::vector<platform::Component> list_;
};

// The array references take literals of exactly four characters plus the closing null, so a code
// of the wrong length does not compile.
platform::Component component(const char (&type)[5], const char (&subtype)[5], std::string name,
                              platform::FourCC maker = fourcc("Acme"), std::string format = {}) {
    return {{fourcc(type), fourcc(subtype), maker, 0, 0}, std::move(name), {}, nullptr, std::move(format)};
}

std::vector<Plugin> scan(std::vector<platform::Component> list) {
    platform::Registry registry({std::make_shared<ListedComponents>(std::move(list))});
    return scanCatalog(registry);
}

// Leading colons are skipped before the split, so "::Maker::Echo" gives "Maker" and ":Echo".
// Without both a brand and a name, the brand becomes the maker code in quotes, and so does the
// name if no text is left, as with ":::". Spaces and tabs are trimmed around the name, but not a
// newline, and the brand keeps its trailing spaces.
TEST(CatalogNames, SplitsBrandAndNameAtTheFirstColon) {
    struct Case {
        std::string component, brand, name;
    } cases[] = {
        {"Maker: Echo", "Maker", "Echo"},
        {"Maker:Echo:Long", "Maker", "Echo:Long"},
        {":Echo", "'Acme'", "Echo"},
        {"Echo:", "'Acme'", "Echo"},
        {"Echo", "'Acme'", "Echo"},
        {"", "'Acme'", "'Acme'"},
        {":::", "'Acme'", "'Acme'"},
        {"Maker  : Echo", "Maker  ", "Echo"},
        {"Maker:\t Echo \t", "Maker", "Echo"},
        {"Maker: Echo\n", "Maker", "Echo\n"},
        {"::Maker::Echo", "Maker", ":Echo"},
    };
    for (const auto& c : cases) {
        auto split = splitComponentName(c.component, fourcc("Acme"));
        EXPECT_EQ(split.brand, c.brand) << '"' << c.component << '"';
        EXPECT_EQ(split.name, c.name) << '"' << c.component << '"';
    }
}

TEST(CatalogNames, UnprintableMakerCodeFallsBackToOther) {
    // The four bytes are the control characters 1 to 4, which can't be shown as a code in quotes.
    auto split = splitComponentName("Echo", 0x01020304);
    EXPECT_EQ(split.brand, "Other");
    EXPECT_EQ(split.name, "Echo");
    EXPECT_EQ(splitComponentName("", 0).name, "Other");
}

TEST(CatalogScan, ListsTheThreeKindsSortedByName) {
    auto plugins = scan({
        component("aufx", "dly1", "Acme: Delay"),
        component("aumu", "syn1", "Acme: Synth 10"),
        component("aumu", "syn2", "Acme: synth 2"),
        component("augn", "gen1", "Acme: Generator"),  // not a kind the rack hosts
        component("aumf", "arp1", "Acme: Arpeggiator"),
    });
    std::vector<std::string> names;
    for (const auto& p : plugins) names.push_back(p.name);
    // The order ignores case and compares digits as numbers: "synth 2" comes before "Synth 10",
    // where plain text order would put 10 first.
    EXPECT_EQ(names, (std::vector<std::string>{"Arpeggiator", "Delay", "synth 2", "Synth 10"}));
    EXPECT_EQ(plugins[0].type, fourcc("aumf"));
    EXPECT_EQ(plugins[1].type, fourcc("aufx"));
    EXPECT_EQ(plugins[1].subtype, fourcc("dly1"));
    EXPECT_EQ(plugins[1].maker, fourcc("Acme"));
    EXPECT_EQ(plugins[1].brand, "Acme");
    EXPECT_TRUE(plugins[2].isInstrument());
}

TEST(CatalogScan, NamesThatCompareTheSameKeepScanOrder) {
    // The effect is registered first, but instruments are scanned first.
    auto plugins = scan({
        component("aufx", "cho1", "Acme: Chorus"),
        component("aumf", "cho2", "Beta: CHORUS"),
        component("aumu", "cho3", "Gamma: chorus"),
        component("aufx", "cho4", "Delta: Chorus"),
    });
    ASSERT_EQ(plugins.size(), 4u);
    // All four names are equal when case is ignored, so the order is that of the scan: instruments
    // (aumu), then effects (aufx), then aumf. Acme stays before Delta because it was registered
    // first.
    EXPECT_EQ(plugins[0].brand, "Gamma");
    EXPECT_EQ(plugins[1].brand, "Acme");
    EXPECT_EQ(plugins[2].brand, "Delta");
    EXPECT_EQ(plugins[3].brand, "Beta");
}

TEST(CatalogScan, KeepsDuplicatesAndAnEmptyRegistryGivesNothing) {
    EXPECT_TRUE(scan({}).empty());
    auto plugins = scan({component("aufx", "dly1", "Acme: Delay"),
                         component("aufx", "dly1", "Acme: Delay")});
    EXPECT_EQ(plugins.size(), 2u);
}

TEST(CatalogScan, APlugInInSeveralFormatsShowsEachFormatAfterItsName) {
    auto plugins = scan({
        component("aufx", "rvb1", "Acme: Plate", fourcc("Acme"), "LV2"),
        component("aufx", "rvb2", "Acme <a@b.org>: Plate", fourcc("-Acm"), "LADSPA"),
        component("aufx", "rvb3", "Tonebench: Plate"),  // a built-in keeps its name
        component("aufx", "dly1", "Acme: Delay", fourcc("Acme"), "LV2"),
        component("aufx", "dly2", "Beta: Delay", fourcc("Beta"), "LV2"),
        component("aufx", "cho1", "Acme: Chorus", fourcc("-Acm"), "LADSPA"),
    });
    std::vector<std::string> names;
    for (const auto& p : plugins) names.push_back(p.name);
    // Only the two Plates that carry a format get a suffix, although their maker codes and full
    // brand texts differ. The Delays share a format but come from two brands, and Chorus exists in
    // one format, so those names stay plain.
    EXPECT_EQ(names, (std::vector<std::string>{"Chorus", "Delay", "Delay", "Plate", "Plate (LADSPA)", "Plate (LV2)"}));
    EXPECT_EQ(plugins[4].subtype, fourcc("rvb2"));
}

TEST(PluginEquality, ComparesCodesAndCanonicalTexts) {
    // The same word in two UTF-8 spellings: é as one character (C3 A9), and below as a plain e
    // followed by a combining accent (CC 81). They must compare equal, while a change of case in
    // the brand must not.
    Plugin composed{fourcc("aufx"), fourcc("dly1"), fourcc("Acme"), "Acme", "Caf\xC3\xA9"};
    Plugin decomposed = composed;
    decomposed.name = "Cafe\xCC\x81";
    EXPECT_EQ(composed, decomposed);
    Plugin other = composed;
    other.maker = fourcc("Acmf");
    EXPECT_FALSE(composed == other);
    other = composed;
    other.brand = "acme";
    EXPECT_FALSE(composed == other);
}

}  // namespace
}  // namespace tb
