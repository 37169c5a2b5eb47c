#pragma once
// The bundles on an LV2 path and the stat fingerprint that tells whether one changed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tb::platform::lv2 {

// The path lilv loads: `lv2Path` when given, else LV2_PATH, else lilv's default
// locations. "~" at the start of an entry stands for the home folder.
std::string effectivePath(const std::optional<std::string>& lv2Path);

struct FileStamp {
    std::string name;  // relative to the bundle
    int64_t size = 0;
    int64_t modified = 0;  // nanoseconds
    int64_t changed = 0;   // the inode's change time: also moves when a copy keeps the mtime
    bool operator==(const FileStamp&) const = default;
};

struct Bundle {
    std::string folder;             // as found on the path, without a trailing slash
    std::vector<FileStamp> files;   // every file in it, sorted by name
    bool operator==(const Bundle&) const = default;
};

// Every bundle (a folder holding manifest.ttl) of every entry of `path`, entries in
// order and bundles by name within one, with the stamps of their files. Reads
// folders and stats files; opens none. Any thread.
std::vector<Bundle> findBundles(const std::string& path);

}  // namespace tb::platform::lv2
