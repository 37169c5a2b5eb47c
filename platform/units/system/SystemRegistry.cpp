#include "platform/units/system/SystemRegistry.h"

#include "platform/units/builtin/BuiltinProvider.h"
#include "platform/units/lv2/Lv2Provider.h"

namespace tb::platform {

Registry& systemRegistry() {
    static Registry registry({builtin::provider(), std::make_shared<lv2::Lv2Provider>()});
    return registry;
}

}  // namespace tb::platform
