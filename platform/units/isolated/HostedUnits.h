#pragma once
// The units a helper can hold, of every format it knows: made by the format's own
// code, as the host would make them in its process.
#include <memory>
#include <optional>
#include <string>

#include "platform/units/Unit.h"
#include "platform/units/formats/FileCatalog.h"

namespace tb::platform::isolated {

// Null with `error` set when the format is unknown or the unit cannot be made. The
// helper's main thread; blocks while a format loads its plug-in descriptions.
std::shared_ptr<Unit> makeHostedUnit(const std::string& format, const std::string& identifier,
                                     const std::string& searchPath, std::optional<Error>& error);

// How the format describes its files, for a scan; null for a format that ships no
// shared objects of its own, or is unknown. Any thread.
formats::Describe hostedDescriber(const std::string& format);

}  // namespace tb::platform::isolated
