/*
 * Turns a list of search folders into one sorted list of plug-ins, describing only the files whose
 * stamp is new or has changed. For each folder, loadFileCatalog walks the files, reads the
 * folder's cache, reuses the entries that still match, has the rest described and writes the cache
 * back if it differs. The merged list is then sorted and cut to one plug-in per identity. The line
 * functions carry paths as hex and plug-ins as JSON between processes, through the same JSON
 * conversion as the cache.
 */
#include "platform/units/formats/FileCatalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "platform/units/CacheFile.h"

namespace tb::platform::formats {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* magic = "tonebench-file-catalog 1 ";

struct Stamp {
    int64_t size = 0;
    int64_t modified = 0;  // nanoseconds
    int64_t changed = 0;   // the inode's change time: also moves when a copy keeps the mtime
    bool operator==(const Stamp&) const = default;
};

// An entry without plug-ins is kept too, so that a file that yielded nothing is not loaded again
// until its stamp changes.
struct Entry {
    Stamp stamp;
    std::vector<FilePlugin> plugins;
};

// Every file with the extension under `folder`, by path, with its stamp. Opens none.
std::map<std::string, Stamp> filesIn(const std::string& folder, const std::string& extension) {
    std::map<std::string, Stamp> files;
    std::error_code error;
    // Linked folders are followed (players link bundles in), each once, so that a link
    // to a folder above cannot make the walk endless.
    auto options = fs::directory_options::skip_permission_denied | fs::directory_options::follow_directory_symlink;
    std::set<fs::path> linked;
    // An error ends the walk with the files found so far; a folder that does not exist gives an
    // empty map.
    for (fs::recursive_directory_iterator it(folder, options, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        // The set holds link targets only: a folder reached both directly and through a link is
        // listed under both paths, and its doubles go later, by identity.
        if (it->is_symlink(ignored) && it->is_directory(ignored) &&
            !linked.insert(fs::canonical(it->path(), ignored)).second) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string path = it->path().string();
        if (!path.ends_with(extension)) continue;
        struct stat s{};
        // stat follows links, so a linked file counts with its target's size and times. A folder
        // whose name ends in the extension is dropped here, but still walked.
        if (::stat(path.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) continue;
        files[path] = {int64_t(s.st_size), int64_t(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec,
                       int64_t(s.st_ctim.tv_sec) * 1000000000 + s.st_ctim.tv_nsec};
    }
    return files;
}

// Leaves out the file's path, which the reader already has and hands to pluginFrom.
json toJson(const FilePlugin& p) {
    return {{"identity", p.identity}, {"name", p.name}, {"maker", p.maker}, {"type", p.type},
            {"audioInputs", p.audioInputs}, {"audioOutputs", p.audioOutputs}};
}

// A missing key or a wrong type throws a json::exception; both callers catch it and give up the
// whole text.
FilePlugin pluginFrom(const std::string& file, const json& j) {
    return {file, j.at("identity").get<std::string>(), j.at("name").get<std::string>(),
            j.at("maker").get<std::string>(), j.at("type").get<FourCC>(),
            j.at("audioInputs").get<uint32_t>(), j.at("audioOutputs").get<uint32_t>()};
}

// Needs `cacheFolder` to be set. The folder's path is hashed to make a plain file name; readCache
// compares the full path stored inside, as two folders could share a hash.
std::string cacheFile(const FileCatalogOptions& options, const std::string& folder) {
    return *options.cacheFolder + "/" + options.format + "-catalog-" + hex(fnv1a(folder)) + ".json";
}

std::map<std::string, Entry> readCache(const std::string& file, const std::string& folder) {
    std::map<std::string, Entry> entries;
    std::optional<std::string> body = readChecked(file, magic);
    if (!body) return entries;
    try {
        json j = json::parse(*body);
        if (j.at("folder").get<std::string>() != folder) return {};
        for (const auto& f : j.at("files")) {
            Entry entry;
            std::string path = f.at("path").get<std::string>();
            entry.stamp = {f.at("size").get<int64_t>(), f.at("modified").get<int64_t>(),
                           f.at("changed").get<int64_t>()};
            for (const auto& p : f.at("plugins")) entry.plugins.push_back(pluginFrom(path, p));
            entries[path] = std::move(entry);
        }
    } catch (const json::exception&) {
        // One bad entry drops those already read as well; every file of the folder is then
        // described anew.
        return {};
    }
    return entries;
}

void writeCache(const std::string& file, const std::string& folder, const std::map<std::string, Entry>& entries) {
    json files = json::array();
    for (const auto& [path, entry] : entries) {
        json plugins = json::array();
        for (const auto& p : entry.plugins) plugins.push_back(toJson(p));
        files.push_back({{"path", path}, {"size", entry.stamp.size}, {"modified", entry.stamp.modified},
                         {"changed", entry.stamp.changed}, {"plugins", plugins}});
    }
    try {
        // dump() throws before writeChecked is entered, so a failure here leaves an earlier cache
        // file as it was.
        writeChecked(file, magic, json{{"folder", folder}, {"files", files}}.dump());
    } catch (const json::exception&) {
        // A text that is not UTF-8: such a folder is described at every start.
    }
}

}  // namespace

// Paths may hold any byte but the zero, not always UTF-8: sent as hex, exactly.
std::string requestLine(const std::string& file) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string line;
    for (unsigned char c : file) {
        line += digits[c >> 4];
        line += digits[c & 15];
    }
    return line + "\n";
}

// Takes the line without its newline. Upper-case digits are refused, as requestLine writes none.
std::optional<std::string> requestedFile(const std::string& line) {
    auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    if (line.empty() || line.size() % 2) return std::nullopt;
    std::string file;
    for (size_t i = 0; i < line.size(); i += 2) {
        const int high = value(line[i]), low = value(line[i + 1]);
        // The last test is true only for the pair "00", the zero byte that no path can hold.
        if (high < 0 || low < 0 || (high | low) == 0) return std::nullopt;
        file += char(high << 4 | low);
    }
    return file;
}

// Stays on one line whatever the names hold: dump writes no line breaks at this indent and escapes
// those inside strings.
std::string describedLine(const std::vector<FilePlugin>& plugins) {
    json list = json::array();
    for (const auto& p : plugins) list.push_back(toJson(p));
    // Replaced, not refused: a plug-in's name that is not UTF-8 must not lose the file.
    return list.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// An empty list is a valid answer, a file without plug-ins; none means that the line could not be
// read.
std::optional<std::vector<FilePlugin>> describedFrom(const std::string& file, const std::string& line) {
    try {
        std::vector<FilePlugin> plugins;
        for (const auto& p : json::parse(line)) plugins.push_back(pluginFrom(file, p));
        return plugins;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

FileCatalog loadFileCatalog(const FileCatalogOptions& options) {
    FileCatalog result;
    for (const std::string& folder : options.folders) {
        std::map<std::string, Stamp> files = filesIn(folder, options.extension);
        std::string file = options.cacheFolder ? cacheFile(options, folder) : "";
        std::map<std::string, Entry> cached = options.cacheFolder ? readCache(file, folder) : std::map<std::string, Entry>{};
        std::map<std::string, Entry> entries;
        size_t described = 0;
        for (const auto& [path, stamp] : files) {
            auto known = cached.find(path);
            if (known != cached.end() && known->second.stamp == stamp) {
                // Moves the entry's contents but leaves its key in `cached`, whose size is
                // compared below.
                entries[path] = std::move(known->second);
                ++result.report.cachedFiles;
            } else {
                entries[path] = {stamp, options.describe(path)};
                ++described;
            }
        }
        result.report.files += files.size();
        result.report.describedFiles += described;
        // Every entry not described anew came from the cache: equal counts, equal sets.
        if (options.cacheFolder && (described || cached.size() != entries.size())) writeCache(file, folder, entries);
        // Only after the cache is written, as this empties the entries. Plug-ins of type 0 stay in
        // the cache but not in the result.
        for (auto& [path, entry] : entries)
            for (auto& plugin : entry.plugins)
                if (plugin.type) result.plugins.push_back(std::move(plugin));
    }
    // Stable: of two files holding one identity, the first on the path stays first.
    std::stable_sort(result.plugins.begin(), result.plugins.end(),
                     [](auto& a, auto& b) { return a.identity < b.identity; });
    result.plugins.erase(std::unique(result.plugins.begin(), result.plugins.end(),
                                     [](auto& a, auto& b) { return a.identity == b.identity; }),
                         result.plugins.end());
    return result;
}

}  // namespace tb::platform::formats
