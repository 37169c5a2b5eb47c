#pragma once
// The units that come with the program, under the maker "Tonebench".
#include <memory>
#include <optional>
#include <string>

#include "platform/units/Registry.h"

namespace tb::platform::builtin {

constexpr FourCC maker = fourcc("Tnbc");

std::shared_ptr<ComponentProvider> provider();

// The built-in unit of that identifier ("tonebench.synth", …), in this process; null
// with `error` set when there is none. Any thread; allocates.
std::shared_ptr<Unit> make(const std::string& identifier, std::optional<Error>& error);

}  // namespace tb::platform::builtin
