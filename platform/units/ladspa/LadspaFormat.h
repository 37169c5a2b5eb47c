#pragma once
// LADSPA and DSSI: plug-ins in shared objects, found on LADSPA_PATH and DSSI_PATH, else
// in the usual folders. DSSI extends LADSPA with instruments and programs.
#include "platform/units/formats/FileProvider.h"

namespace tb::platform::ladspa {

// The formats as the file provider and the helper use them. Any thread.
const formats::Format& format();
const formats::Format& dssiFormat();

// Every plug-in the host can run in `file`: LADSPA effects with audio in and out; DSSI
// instruments (run_synth and no audio input), music effects and effects. The others
// come with type 0, so that the cache remembers them. Loads the file; any thread.
std::vector<formats::FilePlugin> describe(const std::string& file);
std::vector<formats::FilePlugin> describeDssi(const std::string& file);

// A provider for each of the two formats, on their default paths, with their caches in
// `cacheFolder` (none: no cache). Any thread.
std::vector<std::shared_ptr<ComponentProvider>> providers(const std::optional<std::string>& cacheFolder);

// A maker text without the mail address many LADSPA plug-ins give after the name.
std::string makerName(const char* maker);

}  // namespace tb::platform::ladspa
