#pragma once
// Every installed LV2 plug-in the host can run, as registry components.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/units/Registry.h"
#include "platform/units/lv2/Lv2Scan.h"

namespace tb::platform::lv2 {

// True when TONEBENCH_IN_PROCESS asks for every LV2 plug-in to run in process.
bool inProcessForced();

class Lv2Provider : public ComponentProvider {
public:
    // `lv2Path` (LV2_PATH syntax) replaces the default bundle locations.
    explicit Lv2Provider(std::optional<std::string> lv2Path = std::nullopt);

    // Loads the world on first use, on the calling thread.
    std::vector<Component> components() override;
    // Completes on a thread of its own. With instantiate::outOfProcess the plug-in runs
    // isolated in a helper process, unless TONEBENCH_IN_PROCESS is set (to anything but
    // 0); otherwise in process.
    void instantiate(const Component& component, uint32_t options,
                     InstantiateCompletion completion) override;

private:
    void load();

    std::optional<std::string> lv2Path_;
    std::once_flag loaded_;
    std::shared_ptr<World> world_;
    std::map<std::string, PluginInfo> plugins_;  // by URI
    std::vector<Component> components_;
};

}  // namespace tb::platform::lv2
