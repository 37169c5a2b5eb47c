#pragma once
// VST3: bundles (`<name>.vst3/Contents/x86_64-linux/<name>.so`) and lone shared objects,
// found on VST3_PATH, else in ~/.vst3, /usr/lib/vst3 and /usr/local/lib/vst3. Each
// audio class of a module is a plug-in, its sub-categories giving the kind.
#include "platform/units/formats/FileProvider.h"

namespace tb::platform::vst3 {

// The format as the file provider and the helper use it. Any thread.
const formats::Format& format();

// Every audio class of the module `file` (the class id its identity); none when it is
// no VST3 module, or a shared object of a bundle other than its binary for this
// machine. Loads the module; any thread but the audio threads.
std::vector<formats::FilePlugin> describe(const std::string& file);

// A provider on the default path, with its cache in `cacheFolder` (none: no cache).
// Any thread.
std::shared_ptr<ComponentProvider> provider(const std::optional<std::string>& cacheFolder);

}  // namespace tb::platform::vst3
