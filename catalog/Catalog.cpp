/*
 * Turns the registry's components into a plug-in list ordered for display. scanCatalog collects an
 * entry for each readable component, splits its display name with splitComponentName and notes its
 * format in a second vector that runs parallel to the entries. nameFormats pairs the two vectors
 * by index, so it must run before sortByName, which reorders the entries alone.
 */
#include "catalog/Catalog.h"

#include <QCollator>
#include <QCoreApplication>
#include <QLocale>
#include <QString>
#include <algorithm>
#include <map>
#include <set>

namespace tb {

static std::string trimSpacesAndTabs(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Leading colons are skipped and the next colon is the split: "Maker: Pad: Soft" gives the brand
// "Maker" and the name "Pad: Soft". "Maker:" has nothing after its colon, so it counts as a bare
// name and takes its brand from the maker code.
BrandAndName splitComponentName(const std::string& componentName, platform::FourCC maker) {
    std::vector<std::string> parts;
    size_t start = componentName.find_first_not_of(':');
    if (start != std::string::npos) {
        size_t colon = componentName.find(':', start);
        // Without a further colon the length computed from npos reaches past the text, and substr
        // stops at the end.
        parts.push_back(componentName.substr(start, colon - start));
        if (colon != std::string::npos && colon + 1 < componentName.size())
            parts.push_back(componentName.substr(colon + 1));
    }

    BrandAndName result;
    if (parts.size() == 2) {
        result.brand = parts[0];
    } else {
        result.brand = platform::quotedCode(maker);
        if (result.brand.empty())
            result.brand = QCoreApplication::translate("Catalog", "Other").toStdString();
    }
    // An empty text or one made only of colons leaves no parts; the brand then serves as the name
    // too.
    result.name = parts.empty() ? result.brand : trimSpacesAndTabs(parts.back());
    return result;
}

void sortByName(std::vector<Plugin>& plugins) {
    // The C locale collates by code point, without case folding or numbers.
    QLocale locale;
    if (locale.language() == QLocale::C) locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Convert once: the comparison runs O(n log n) times.
    std::vector<std::pair<QString, size_t>> keys;
    keys.reserve(plugins.size());
    for (size_t i = 0; i < plugins.size(); ++i)
        keys.emplace_back(QString::fromStdString(plugins[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        return collator.compare(a.first, b.first) < 0;
    });
    std::vector<Plugin> sorted;
    sorted.reserve(plugins.size());
    // Each index occurs once in the keys, so no entry is moved from twice.
    for (const auto& key : keys) sorted.push_back(std::move(plugins[key.second]));
    plugins = std::move(sorted);
}

// Names of plug-ins installed in several formats get their format after them, so that
// the picker tells the entries apart.
static void nameFormats(std::vector<Plugin>& plugins, const std::vector<std::string>& formats) {
    // A set per name, so that two components of the same format count as one and get no suffix.
    std::map<std::string, std::set<std::string>> formatsOf;
    for (size_t i = 0; i < plugins.size(); ++i)
        if (!formats[i].empty()) formatsOf[plugins[i].name].insert(formats[i]);
    // A second pass, because the number of formats under a name is known only when all entries
    // have been seen.
    for (size_t i = 0; i < plugins.size(); ++i)
        if (!formats[i].empty() && formatsOf[plugins[i].name].size() > 1)
            plugins[i].name += " (" + formats[i] + ")";
}

std::vector<Plugin> scanCatalog(platform::Registry& registry) {
    std::vector<Plugin> plugins;
    std::vector<std::string> formats;
    for (platform::FourCC type :
         {platform::kind::instrument, platform::kind::effect, platform::kind::musicEffect}) {
        // The zero fields leave the type as the only criterion.
        const platform::ComponentDescription pattern{type, 0, 0, 0, 0};
        for (const auto* c = registry.findNext(nullptr, pattern); c;
             c = registry.findNext(c, pattern)) {
            platform::ComponentDescription d;
            std::optional<std::string> name;
            // A skipped component adds to neither vector, which keeps their indexes in step.
            if (registry.description(c, d) != platform::status::ok) continue;
            if (registry.copyName(c, name) != platform::status::ok || !name) continue;
            auto [brand, plugin] = splitComponentName(*name, d.maker);
            plugins.push_back({type, d.subtype, d.maker, std::move(brand), std::move(plugin)});
            formats.push_back(c->format);
        }
    }
    nameFormats(plugins, formats);
    sortByName(plugins);
    return plugins;
}

}  // namespace tb
