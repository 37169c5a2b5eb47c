#pragma once
// The folders a plug-in format is looked for in, after its own convention.
#include <optional>
#include <string>
#include <vector>

namespace tb::platform::formats {

struct Locations {
    const char* variable;       // the environment variable, a colon-separated list
    bool variableReplaces;      // it replaces the defaults, rather than coming before them
    std::vector<std::string> defaults;  // "~" at the start stands for the home folder
};

// `pinned` (the variable's syntax) when given, else the variable and the defaults as the
// format's convention has them; entries in order, empty ones and repeats left out.
// Any thread; reads the environment only.
std::vector<std::string> searchFolders(const Locations& locations, const std::optional<std::string>& pinned);

}  // namespace tb::platform::formats
