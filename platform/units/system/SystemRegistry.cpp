/*
 * Builds the process's one Registry on the first call, from the built-in components and the LV2,
 * LADSPA, CLAP and VST3 backends, and returns that same object afterwards. C++ guards a function's
 * static, so threads racing for the first call still build it once.
 */
#include "platform/units/system/SystemRegistry.h"

#include "platform/tasks/Background.h"
#include "platform/units/builtin/BuiltinProvider.h"
#include "platform/units/clap/ClapFormat.h"
#include "platform/units/ladspa/LadspaFormat.h"
#include "platform/units/lv2/Lv2Cache.h"
#include "platform/units/lv2/Lv2Provider.h"
#include "platform/units/vst3/Vst3Format.h"

namespace tb::platform {

Registry& systemRegistry() {
    // The scan's shares run on the background pool, next to the scan itself.
    static Registry registry([] {
        std::vector<std::shared_ptr<ComponentProvider>> list = {
            builtin::provider(),
            std::make_shared<lv2::Lv2Provider>(lv2::ProviderOptions{
                std::nullopt, lv2::defaultCacheFolder(), 0,
                [](std::function<void()> job) { submitToPool(Priority::userInitiated, std::move(job)); }})};
        // LADSPA gives a list of providers, not one; the folder is the one LV2 uses.
        for (auto& provider : ladspa::providers(lv2::defaultCacheFolder())) list.push_back(std::move(provider));
        list.push_back(clap::provider(lv2::defaultCacheFolder()));
        list.push_back(vst3::provider(lv2::defaultCacheFolder()));
        return list;
    }());
    return registry;
}

}  // namespace tb::platform
