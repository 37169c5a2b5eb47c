#pragma once
// The plug-ins of the formats that ship as shared objects (LADSPA, DSSI, CLAP): every
// file of every search folder described by the format, and kept in a cache of one file
// per folder, validated file by file by stat. The result is the same, in content and
// order, with or without the cache.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/units/Types.h"

namespace tb::platform::formats {

// What the catalog and a unit need to start of one plug-in in a file.
struct FilePlugin {
    std::string file;      // the absolute path of the shared object
    std::string identity;  // the format's own key of the plug-in, unique within the format
    std::string name;
    std::string maker;     // may be empty
    FourCC type = 0;       // 0 for a plug-in the host cannot run
    uint32_t audioInputs = 0;
    uint32_t audioOutputs = 0;
    bool operator==(const FilePlugin&) const = default;
};

// Every plug-in of one file; none when it is no plug-in of the format. Loads the file
// into this process. Any thread; blocks.
using Describe = std::function<std::vector<FilePlugin>(const std::string& file)>;

struct FileCatalogOptions {
    std::string format;           // names the cache files: "ladspa"
    std::string extension;        // of the files looked at: ".so"
    std::vector<std::string> folders;
    std::optional<std::string> cacheFolder;  // none: neither read nor write a cache
    Describe describe;
};

struct FileCatalogReport {
    size_t files = 0;
    size_t cachedFiles = 0;     // whose plug-ins came from the cache
    size_t describedFiles = 0;  // loaded and described anew
};

struct FileCatalog {
    // In identity order; of two files with one identity, the first on the path's.
    std::vector<FilePlugin> plugins;
    FileCatalogReport report;
};

// Blocks while it scans; any thread but the audio threads.
FileCatalog loadFileCatalog(const FileCatalogOptions& options);

// The lines of a scan in another process: a file asked for, and its plug-ins in
// reply; each comes back as none from a line that is not one. Any thread.
std::string requestLine(const std::string& file);
std::optional<std::string> requestedFile(const std::string& line);
std::string describedLine(const std::vector<FilePlugin>& plugins);
std::optional<std::vector<FilePlugin>> describedFrom(const std::string& file, const std::string& line);

}  // namespace tb::platform::formats
