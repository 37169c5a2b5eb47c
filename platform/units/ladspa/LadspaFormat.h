#pragma once
// LADSPA: effects in shared objects, found on LADSPA_PATH, else in the usual folders.
#include "platform/units/formats/FileProvider.h"

namespace tb::platform::ladspa {

// The format as the file provider and the helper use it.
const formats::Format& format();

// Every plug-in the host can run in `file` (effects with audio in and out), and the
// others with type 0, so that the cache remembers them. Loads the file; any thread.
std::vector<formats::FilePlugin> describe(const std::string& file);

// A maker text without the mail address many LADSPA plug-ins give after the name.
std::string makerName(const char* maker);

}  // namespace tb::platform::ladspa
