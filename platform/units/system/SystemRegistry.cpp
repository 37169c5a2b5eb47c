#include "platform/units/system/SystemRegistry.h"

#include "platform/units/lv2/Lv2Provider.h"

namespace tb::platform {

Registry& systemRegistry() {
    static Registry registry({std::make_shared<lv2::Lv2Provider>()});
    return registry;
}

}  // namespace tb::platform
