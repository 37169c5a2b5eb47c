#include "platform/units/system/SystemRegistry.h"

#include "platform/tasks/Background.h"
#include "platform/units/builtin/BuiltinProvider.h"
#include "platform/units/ladspa/LadspaFormat.h"
#include "platform/units/lv2/Lv2Cache.h"
#include "platform/units/lv2/Lv2Provider.h"

namespace tb::platform {

Registry& systemRegistry() {
    // The scan's shares run on the background pool, next to the scan itself.
    static Registry registry(
        {builtin::provider(),
         std::make_shared<lv2::Lv2Provider>(lv2::ProviderOptions{
             std::nullopt, lv2::defaultCacheFolder(), 0,
             [](std::function<void()> job) { submitToPool(Priority::userInitiated, std::move(job)); }}),
         std::make_shared<formats::FileProvider>(ladspa::format(),
                                                 formats::FileProviderOptions{std::nullopt, lv2::defaultCacheFolder()})});
    return registry;
}

}  // namespace tb::platform
