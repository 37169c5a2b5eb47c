/*
 * Turns a colon-separated search path into a list of bundles with file stamps that can be compared
 * between runs. effectivePath() settles which path applies, entries() splits and tidies it, and
 * findBundles() looks through each entry for folders with a manifest and has stampsOf()
 * fingerprint them. Folders that cannot be read add nothing rather than fail the search.
 */
#include "platform/units/lv2/Lv2Bundles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace tb::platform::lv2 {

namespace fs = std::filesystem;

std::string effectivePath(const std::optional<std::string>& lv2Path) {
    if (lv2Path) return *lv2Path;
    // A variable that is set but empty still counts: it gives an empty path, and so no bundles,
    // not the default below.
    if (const char* set = std::getenv("LV2_PATH")) return set;
    // lilv's own default on Debian.
    return "~/.lv2:/usr/lib/x86_64-linux-gnu/lv2:/usr/lib/lv2:/usr/local/lib/lv2";
}

namespace {

std::vector<std::string> entries(const std::string& path) {
    std::vector<std::string> list;
    const char* home = std::getenv("HOME");
    size_t start = 0;
    // With no colon left, the end of the text closes the last entry. With HOME=/root,
    // "~/.lv2/::/opt/lv2" gives "/root/.lv2" and "/opt/lv2"; the empty entry is dropped.
    while (start <= path.size()) {
        size_t colon = std::min(path.find(':', start), path.size());
        std::string entry = path.substr(start, colon - start);
        if (entry.starts_with('~') && home) entry = home + entry.substr(1);
        while (entry.size() > 1 && entry.ends_with('/')) entry.pop_back();
        if (!entry.empty()) list.push_back(std::move(entry));
        start = colon + 1;
    }
    return list;
}

std::vector<FileStamp> stampsOf(const fs::path& folder) {
    std::vector<FileStamp> files;
    std::error_code error;
    // Linked folders are walked as well. An error ends the walk and keeps the stamps gathered so
    // far.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::follow_directory_symlink, error), end;
         !error && it != end; it.increment(error)) {
        struct stat info {};
        if (::stat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        files.push_back({it->path().lexically_relative(folder).string(), int64_t(info.st_size),
                         int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                         int64_t(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec});
    }
    // Directory order is unspecified, while Bundle's equality compares the lists position by
    // position; unsorted, an untouched bundle could look changed.
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.name < b.name; });
    return files;
}

}  // namespace

std::vector<Bundle> findBundles(const std::string& path) {
    std::vector<Bundle> bundles;
    for (const std::string& entry : entries(path)) {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(entry, error), end; !error && it != end; it.increment(error)) {
            struct stat manifest {};
            if (::stat((it->path() / "manifest.ttl").c_str(), &manifest) == 0)
                names.push_back(it->path().filename().string());
        }
        // Sorted within the entry only: the order of entries decides which bundle wins when two
        // hold the same URI.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            std::string folder = (fs::path(entry) / name).lexically_normal().string();
            bundles.push_back({folder, stampsOf(folder)});
        }
    }
    return bundles;
}

}  // namespace tb::platform::lv2
