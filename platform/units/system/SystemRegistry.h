#pragma once
#include "platform/units/Registry.h"

namespace tb::platform {

// The process-wide registry of installed components. Backends load their lists on
// the first search, on the thread that makes it.
Registry& systemRegistry();

}  // namespace tb::platform
