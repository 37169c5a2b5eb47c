/*
 * Narrows and arranges catalog entries for display, working on copies and leaving the caller's
 * list as it is. filterPlugins passes both the query and each name through searchForm, so that the
 * two are compared in the same reduced form; pluginsForSlot and groupByBrand are independent of it
 * and can be applied before or after.
 */
#include "catalog/PickerModel.h"

#include <algorithm>
#include <map>

namespace tb {

namespace {

// Case- and accent-free form of a text: decomposed, combining marks dropped, folded.
QString searchForm(const QString& text) {
    // Decomposing splits an accented letter into its base letter and a combining mark, which the
    // loop can then drop: "Été" ends up as "ete".
    QString decomposed = text.normalized(QString::NormalizationForm_D);
    QString plain;
    plain.reserve(decomposed.size());
    for (QChar c : decomposed) {
        QChar::Category category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
            category == QChar::Mark_Enclosing)
            continue;
        plain.append(c);
    }
    return plain.toCaseFolded();
}

}  // namespace

std::vector<Plugin> pluginsForSlot(const std::vector<Plugin>& plugins, bool instrument) {
    std::vector<Plugin> fitting;
    std::copy_if(plugins.begin(), plugins.end(), std::back_inserter(fitting),
                 [instrument](const Plugin& p) { return p.isInstrument() == instrument; });
    return fitting;
}

std::vector<Plugin> filterPlugins(const std::vector<Plugin>& catalog, const QString& query) {
    QString needle = searchForm(query.trimmed());
    // Also reached by a query of only spaces or only combining marks.
    if (needle.isEmpty()) return catalog;
    std::vector<Plugin> prefix, inner;
    for (const Plugin& p : catalog) {
        // A name without the needle gives -1 and lands in neither list.
        qsizetype at = searchForm(QString::fromStdString(p.name)).indexOf(needle);
        if (at == 0) prefix.push_back(p);
        else if (at > 0) inner.push_back(p);
    }
    prefix.insert(prefix.end(), inner.begin(), inner.end());
    return prefix;
}

std::vector<BrandGroup> groupByBrand(const std::vector<Plugin>& plugins) {
    // So the brand "Zeta" comes before "alpha".
    std::map<QString, std::vector<Plugin>> groups;  // QString orders by code unit
    for (const Plugin& p : plugins) groups[QString::fromStdString(p.brand)].push_back(p);
    std::vector<BrandGroup> list;
    for (auto& [brand, entries] : groups) list.push_back({brand.toStdString(), std::move(entries)});
    return list;
}

}  // namespace tb
