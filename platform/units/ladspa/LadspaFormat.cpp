#include "platform/units/ladspa/LadspaFormat.h"

#include <dlfcn.h>
#include <ladspa.h>

#include "platform/units/ladspa/LadspaUnit.h"

namespace tb::platform::ladspa {

std::string makerName(const char* maker) {
    std::string text = maker ? maker : "";
    if (size_t mail = text.find('<'); mail != std::string::npos) text.erase(mail);
    size_t end = text.find_last_not_of(" \t");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::vector<formats::FilePlugin> describe(const std::string& file) {
    std::vector<formats::FilePlugin> plugins;
    Library library{dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)};
    if (!library.handle) return plugins;
    auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(library.handle, "ladspa_descriptor"));
    if (!entry) return plugins;
    for (unsigned long i = 0;; ++i) {
        const LADSPA_Descriptor* d = entry(i);
        if (!d) break;
        if (!d->Label) continue;
        formats::FilePlugin p{file, std::to_string(d->UniqueID) + ":" + d->Label, d->Name ? d->Name : d->Label,
                              makerName(d->Maker), 0, 0, 0};
        for (unsigned long port = 0; port < d->PortCount; ++port) {
            LADSPA_PortDescriptor kind = d->PortDescriptors[port];
            if (LADSPA_IS_PORT_AUDIO(kind)) ++(LADSPA_IS_PORT_INPUT(kind) ? p.audioInputs : p.audioOutputs);
        }
        if (p.audioInputs && p.audioOutputs && d->instantiate && d->connect_port && d->run) p.type = kind::effect;
        plugins.push_back(std::move(p));
    }
    return plugins;
}

const formats::Format& format() {
    static const formats::Format ladspa{
        "ladspa", "LADSPA", '-', ".so",
        {"LADSPA_PATH", true, {"/usr/lib/ladspa", "/usr/local/lib/ladspa", "~/.ladspa"}},
        describe, make};
    return ladspa;
}

}  // namespace tb::platform::ladspa
