#pragma once
// The units that come with the program, under the maker "Tonebench".
#include <memory>

#include "platform/units/Registry.h"

namespace tb::platform::builtin {

constexpr FourCC maker = fourcc("Tnbc");

std::shared_ptr<ComponentProvider> provider();

}  // namespace tb::platform::builtin
