/*
 * Stores a catalog as one JSON text and reads it back. writeCache() and readCache() pass it
 * through the checked file helpers with the same leading text, and the small converters above them
 * come in pairs that must agree on keys and positions. Reading is all or nothing: a field that is
 * absent or of the wrong type throws, and the whole cache is given up so that the caller scans
 * instead.
 */
#include "platform/units/lv2/Lv2Cache.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/units/CacheFile.h"

namespace tb::platform::lv2 {

using nlohmann::json;

namespace {

// Used for both writing and reading. A field that keeps its name and type but changes its meaning
// would still parse, so this text has to change with the layout.
constexpr const char* magic = "tonebench-lv2-catalog 2 ";

json toJson(const PluginInfo& info) {
    // The lilv handle and the ports are left out: the handle means nothing in another process, and
    // the ports are described again when the plug-in is instantiated.
    return {{"uri", info.uri}, {"name", info.name}, {"brand", info.brand}, {"type", info.type},
            {"audioInputs", info.audioInputs},
            {"audioOutputs", info.audioOutputs}, {"defaultState", info.defaultState},
            {"bundles", info.bundles}};
}

PluginInfo pluginFrom(const json& j) {
    PluginInfo info;
    info.uri = j.at("uri").get<std::string>();
    info.name = j.at("name").get<std::string>();
    info.brand = j.at("brand").get<std::string>();
    info.type = j.at("type").get<FourCC>();
    info.audioInputs = j.at("audioInputs").get<uint32_t>();
    info.audioOutputs = j.at("audioOutputs").get<uint32_t>();
    info.defaultState = j.at("defaultState").get<bool>();
    info.bundles = j.at("bundles").get<std::vector<std::string>>();
    // loadCatalog() reads bundles[0] without a check, so a plug-in with no bundle must not get
    // past here.
    if (info.bundles.empty()) throw std::out_of_range("bundles");
    return info;
}

json toJson(const Bundle& b) {
    json files = json::array();
    // Each file is a bare array, not an object, so bundleFrom() depends on this order: name, size,
    // modified, changed.
    for (const auto& f : b.files) files.push_back({f.name, f.size, f.modified, f.changed});
    return {{"folder", b.folder}, {"files", files}};
}

Bundle bundleFrom(const json& j) {
    Bundle b;
    b.folder = j.at("folder").get<std::string>();
    for (const auto& f : j.at("files"))
        b.files.push_back({f.at(0).get<std::string>(), f.at(1).get<int64_t>(), f.at(2).get<int64_t>(),
                           f.at(3).get<int64_t>()});
    return b;
}

}  // namespace

std::string defaultCacheFolder() {
    // A relative or empty XDG_CACHE_HOME is ignored, and the home folder is tried next.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/tonebench";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.cache/tonebench";
    return {};
}

std::string cacheFile(const std::string& folder, const std::string& path) {
    // The hash gives each LV2 path a file name of its own, so switching between paths does not
    // normally overwrite the other's cache.
    return folder + "/lv2-catalog-" + hex(fnv1a(path)) + ".json";
}

std::optional<CatalogCache> readCache(const std::string& file, const std::string& path) {
    std::optional<std::string> body = readChecked(file, magic);
    if (!body) return std::nullopt;
    try {
        json j = json::parse(*body);
        CatalogCache cache;
        cache.path = j.at("path").get<std::string>();
        // The file name holds only a hash of the path, so two paths could share a file; the full
        // text settles it.
        if (cache.path != path) return std::nullopt;
        for (const auto& b : j.at("bundles")) cache.bundles.push_back(bundleFrom(b));
        for (const auto& p : j.at("plugins")) cache.plugins.push_back(pluginFrom(p));
        return cache;
    } catch (const json::exception&) {
        return std::nullopt;
    } catch (const std::out_of_range&) {
        // Needed beside the catch above: nlohmann's own out_of_range derives from json::exception,
        // but pluginFrom() throws the standard one for an empty bundle list.
        return std::nullopt;
    }
}

bool writeCache(const std::string& file, const CatalogCache& cache) {
    json bundles = json::array(), plugins = json::array();
    for (const auto& b : cache.bundles) bundles.push_back(toJson(b));
    for (const auto& p : cache.plugins) plugins.push_back(toJson(p));
    std::string body;
    try {
        // It is dump() that checks the encoding of the strings, so the text is made in full before
        // the file is touched.
        body = json{{"path", cache.path}, {"bundles", bundles}, {"plugins", plugins}}.dump();
    } catch (const json::exception&) {
        return false;  // a text that is not UTF-8: such a set is scanned at every start
    }
    return writeChecked(file, magic, body);
}

}  // namespace tb::platform::lv2
