#pragma once
// The plug-ins of one format that ships as shared objects, as registry components:
// scanned through the file catalog (its files loaded in a helper, so that one that
// crashes cannot take the program down), with codes from the format's own identities, and
// instantiated in process or isolated in `tonebench-unit-host`.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/units/Presets.h"
#include "platform/units/Registry.h"
#include "platform/units/formats/FileCatalog.h"
#include "platform/units/formats/SearchPath.h"

namespace tb::platform::formats {

// Makes a unit of the format in this process from a component's identifier. Any
// thread but the audio threads; blocks while the plug-in loads.
using MakeUnit = std::shared_ptr<Unit> (*)(const std::string& identifier, std::optional<Error>& error);

struct Format {
    std::string key;    // in unit specs and cache file names: "ladspa"
    std::string label;  // shown after a plug-in's name where it is in several formats
    char mark;          // the first byte of its maker codes, no letter or digit
    std::string extension;
    Locations locations;
    Describe describe;
    MakeUnit make;
    PresetFormat* presets = nullptr;  // none: the player's presets in the host's folder
};

// A component's identifier: the file, then the identity within the format.
std::string identifierOf(const FilePlugin& plugin);
// The file and identity of an identifier; nothing when it is not one.
std::optional<std::pair<std::string, std::string>> splitIdentifier(const std::string& identifier);

// The unit an identifier names, made by `create(file, identity, error)`; null with
// `error` set when it is no identifier. Any thread but the audio threads; blocks.
template <typename Create>
std::shared_ptr<Unit> makeIdentified(const std::string& identifier, std::optional<Error>& error, Create create) {
    auto parts = splitIdentifier(identifier);
    if (!parts) {
        error = Error{"The plug-in " + quoted(identifier) + " is not installed.", status::invalidProperty};
        return nullptr;
    }
    return create(parts->first, parts->second, error);
}

struct FileProviderOptions {
    std::optional<std::string> path;         // replaces the format's variable and defaults
    std::optional<std::string> cacheFolder;  // none: no catalog cache
};

class FileProvider : public ComponentProvider {
public:
    FileProvider(Format format, FileProviderOptions options);

    // Scans on first use, on the calling thread, which blocks meanwhile.
    std::vector<Component> components() override;
    // Scans again through the cache, so that only new or changed files are loaded, and
    // lists the plug-ins no earlier scan found. Any thread but the main one; blocks.
    std::vector<Component> added() override;
    // Completes on a thread of its own: isolated, in the hosting's helper or one of its
    // own; otherwise in process.
    void instantiate(const Component& component, const Hosting& hosting,
                     InstantiateCompletion completion) override;

    // How the latest scan went. Any thread; blocks for the scan on first use.
    FileCatalogReport report();
    PresetFormat* presetFormat() override { return format_.presets; }
    const Format& format() const { return format_; }

private:
    void load();
    FileCatalog scan() const;
    // Takes the plug-ins not known yet and returns them as components. Call with
    // `mutex_` held.
    std::vector<Component> adopt(std::vector<FilePlugin> plugins);

    const Format format_;
    FileProviderOptions options_;
    std::vector<std::string> folders_;
    std::once_flag loaded_;
    std::mutex rescanning_;  // one rescan at a time, so each new plug-in is listed once
    std::mutex mutex_;       // guards what the scans found
    std::vector<FilePlugin> found_;
    std::map<std::string, size_t> byIdentity_;  // into found_
    std::vector<Component> components_;
    FileCatalogReport report_;
};

}  // namespace tb::platform::formats
