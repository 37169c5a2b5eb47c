#pragma once
// A CLAP file loaded into this process: its entry initialised once, while any unit or
// scan of it holds the library, and ended before the file is unloaded.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <clap/entry.h>
#include <clap/plugin-factory.h>

#include "platform/units/Unit.h"
#include "platform/units/formats/FileCatalog.h"

namespace tb::platform::clap {

class Library {
public:
    // The library of `file`, loaded and initialised on first use; null with `error`
    // set when the file cannot be loaded, has no entry point or factory, or refuses to
    // start. Any thread but the audio threads; blocks while the file loads.
    static std::shared_ptr<Library> open(const std::string& file, std::optional<Error>& error);
    ~Library();

    const clap_plugin_factory_t* factory() const { return factory_; }
    const std::string& file() const { return file_; }
    // The descriptor of the plug-in `id`, or null. Any thread.
    const clap_plugin_descriptor_t* descriptor(const std::string& id) const;

private:
    Library(std::string file, void* handle, const clap_plugin_entry_t* entry);

    std::string file_;
    void* handle_;
    const clap_plugin_entry_t* entry_;
    const clap_plugin_factory_t* factory_ = nullptr;
};

// The kind a plug-in's features give: instrument, music effect (an instrument that
// takes audio too, or a note effect with audio), effect, or 0 when it makes no sound
// the host can use. Any thread.
FourCC kindOf(const clap_plugin_descriptor_t& descriptor);

// Every plug-in of `file`, by its CLAP id; none when it is no CLAP file. Any thread but
// the audio threads; loads the file.
std::vector<formats::FilePlugin> describe(const std::string& file);

}  // namespace tb::platform::clap
