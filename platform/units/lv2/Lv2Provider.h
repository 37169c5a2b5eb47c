#pragma once
// Every installed LV2 plug-in the host can run, as registry components.
//
// The scan keeps only what the catalog and the units need to start; a plug-in's data
// is loaded again when it is instantiated: by its helper when isolated, else into a
// world shared by the live in-process units.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/units/Registry.h"
#include "platform/units/lv2/Lv2Catalog.h"
#include "platform/units/lv2/Lv2Presets.h"

namespace tb::platform::lv2 {

struct ProviderOptions {
    std::optional<std::string> lv2Path;  // replaces LV2_PATH and the default locations
    std::optional<std::string> cacheFolder;  // none: no catalog cache
    unsigned shares = 0;                  // see CatalogOptions
    ShareRunner runShare;
};

class Lv2Provider : public ComponentProvider {
public:
    // `lv2Path` (LV2_PATH syntax) replaces the default bundle locations. The catalog
    // cache lives in the default cache folder.
    explicit Lv2Provider(std::optional<std::string> lv2Path = std::nullopt);
    explicit Lv2Provider(ProviderOptions options);

    // Scans on first use, on the calling thread, which blocks meanwhile.
    std::vector<Component> components() override;
    // Scans the path again through the catalog cache, so that only new or changed
    // bundles are read, and lists the plug-ins no earlier scan found. A plug-in known
    // already keeps what the first scan said of it. Any thread but the main one; blocks.
    std::vector<Component> added() override;
    // Completes on a thread of its own. Isolated, the plug-in runs in the hosting's
    // helper process, or in one of its own; otherwise in process.
    void instantiate(const Component& component, const Hosting& hosting,
                     InstantiateCompletion completion) override;

    // The plug-ins' pset:Preset resources and the player's bundles in ~/.lv2.
    PresetFormat* presetFormat() override { return &presets_; }

    // How the latest scan went. Any thread; blocks for the scan on first use.
    CatalogReport report();

private:
    void load();
    Catalog scan() const;
    // Takes the plug-ins of `plugins` not known yet and returns them as components.
    // Call with `mutex_` held.
    std::vector<Component> adopt(std::vector<PluginInfo> plugins);
    // The world of the live units, made anew when none is alive. Shared with the
    // threads that instantiate, which may outlive the provider. Any thread.
    struct UnitWorld {
        std::string path;
        std::mutex mutex;
        std::weak_ptr<World> world;
        std::shared_ptr<World> get();
    };

    ProviderOptions options_;
    std::string path_;
    std::once_flag loaded_;
    std::mutex rescanning_;  // one rescan at a time, so each new plug-in is listed once
    std::mutex mutex_;       // guards what the scans found, read by every instantiation
    std::vector<PluginInfo> found_;
    CatalogReport report_;
    std::map<std::string, size_t> byUri_;  // into found_
    std::vector<Component> components_;
    std::shared_ptr<UnitWorld> unitWorld_ = std::make_shared<UnitWorld>();
    Lv2Presets presets_{path_};
};

}  // namespace tb::platform::lv2
