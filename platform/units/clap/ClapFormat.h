#pragma once
// CLAP: plug-ins in .clap files, found on CLAP_PATH, then in ~/.clap and /usr/lib/clap;
// one file may hold several plug-ins, each a component of its own.
#include "platform/units/formats/FileProvider.h"

namespace tb::platform::clap {

// The format as the file provider and the helper use it. Any thread.
const formats::Format& format();

// A provider on the format's search path, with its cache in `cacheFolder` (none: no
// cache); on CLAP_PATH alone when TONEBENCH_CLAP_PATH_ONLY is set, as in the tests.
// Any thread.
std::shared_ptr<ComponentProvider> provider(const std::optional<std::string>& cacheFolder);

}  // namespace tb::platform::clap
