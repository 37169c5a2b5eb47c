/*
 * Builds the ordered list of folders to scan. A pinned list decides alone; otherwise the
 * environment variable's entries go in first and the defaults follow unless the variable replaces
 * them. All sources pass through one splitter, so a repeat is dropped even across sources and the
 * first position wins.
 */
#include "platform/units/formats/SearchPath.h"

#include <algorithm>
#include <cstdlib>

namespace tb::platform::formats {

namespace {

void append(std::vector<std::string>& folders, const std::string& list) {
    const char* home = std::getenv("HOME");
    size_t start = 0;
    // The bound is inclusive and ends after the last entry, which has no colon: "/a:/b" (size 5)
    // starts at 0, 3, then 6.
    while (start <= list.size()) {
        size_t end = std::min(list.find(':', start), list.size());
        std::string entry = list.substr(start, end - start);
        if (entry.starts_with("~")) entry = (home ? home : "") + entry.substr(1);
        while (entry.size() > 1 && entry.ends_with("/")) entry.pop_back();
        if (!entry.empty() && std::find(folders.begin(), folders.end(), entry) == folders.end())
            folders.push_back(entry);
        start = end + 1;
    }
}

}  // namespace

std::vector<std::string> searchFolders(const Locations& locations, const std::optional<std::string>& pinned) {
    std::vector<std::string> folders;
    if (pinned) {
        append(folders, *pinned);
        return folders;
    }
    const char* set = std::getenv(locations.variable);
    if (set) append(folders, set);
    // A variable that is set but empty still counts as set, so where it replaces the defaults the
    // list stays empty.
    if (!set || !locations.variableReplaces)
        for (const std::string& folder : locations.defaults) append(folders, folder);
    return folders;
}

}  // namespace tb::platform::formats
