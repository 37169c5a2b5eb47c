/*
 * Finds out which plug-ins a LADSPA or DSSI shared object holds and presents both formats to the
 * file provider. One walk serves both: it loads the file, asks its entry point for one descriptor
 * after another and classes each by its audio ports and run functions. Each format's table joins
 * that walk to the function that makes a unit, and a provider is built on each table.
 */
#include "platform/units/ladspa/LadspaFormat.h"

#include <dlfcn.h>

#include "platform/units/ladspa/LadspaUnit.h"

namespace tb::platform::ladspa {

// Cuts at the first '<', then trims spaces and tabs from the end: "Some Maker <mail>" gives "Some
// Maker". Null, or a text that starts with '<', gives an empty string.
std::string makerName(const char* maker) {
    std::string text = maker ? maker : "";
    if (size_t mail = text.find('<'); mail != std::string::npos) text.erase(mail);
    size_t end = text.find_last_not_of(" \t");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

namespace {

// A synth function makes a DSSI plug-in playable without a LADSPA run function; a DSSI plug-in
// without one is judged by the LADSPA rule.
FourCC kindOf(const Descriptors& d, uint32_t audioInputs, uint32_t audioOutputs) {
    const LADSPA_Descriptor* l = d.ladspa;
    if (!audioOutputs || !l->instantiate || !l->connect_port) return 0;
    const bool synth = d.dssi && (d.dssi->run_synth || d.dssi->run_multiple_synths);
    if (synth) return audioInputs ? kind::musicEffect : kind::instrument;
    return audioInputs && l->run ? kind::effect : 0;
}

std::vector<formats::FilePlugin> describeFile(const std::string& file, bool dssi) {
    std::vector<formats::FilePlugin> plugins;
    Library library{dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)};
    if (!library.handle) return plugins;
    void* entry = dlsym(library.handle, dssi ? "dssi_descriptor" : "ladspa_descriptor");
    if (!entry) return plugins;
    // The entry point gives no count: the list ends at the first index without a descriptor.
    for (unsigned long i = 0;; ++i) {
        Descriptors d = descriptorsAt(entry, dssi, i);
        if (!d.ladspa) break;
        // The label is part of the identity, so an entry without one is passed over, and the walk
        // goes on.
        if (!d.ladspa->Label) continue;
        formats::FilePlugin p{file, identityOf(file, d), d.ladspa->Name ? d.ladspa->Name : d.ladspa->Label,
                              makerName(d.ladspa->Maker), 0, 0, 0};
        for (unsigned long port = 0; port < d.ladspa->PortCount; ++port) {
            LADSPA_PortDescriptor kind = d.ladspa->PortDescriptors[port];
            if (LADSPA_IS_PORT_AUDIO(kind)) ++(LADSPA_IS_PORT_INPUT(kind) ? p.audioInputs : p.audioOutputs);
        }
        p.type = kindOf(d, p.audioInputs, p.audioOutputs);
        plugins.push_back(std::move(p));
    }
    return plugins;
}

}  // namespace

std::vector<formats::FilePlugin> describe(const std::string& file) { return describeFile(file, false); }
std::vector<formats::FilePlugin> describeDssi(const std::string& file) { return describeFile(file, true); }

const formats::Format& format() {
    static const formats::Format ladspa{
        "ladspa", "LADSPA", '-', ".so",
        {"LADSPA_PATH", true, {"/usr/lib/ladspa", "/usr/local/lib/ladspa", "~/.ladspa"}},
        describe, make};
    return ladspa;
}

const formats::Format& dssiFormat() {
    static const formats::Format dssi{
        "dssi", "DSSI", '+', ".so",
        {"DSSI_PATH", true, {"/usr/lib/dssi", "/usr/local/lib/dssi", "~/.dssi"}},
        describeDssi, makeDssi};
    return dssi;
}

std::vector<std::shared_ptr<ComponentProvider>> providers(const std::optional<std::string>& cacheFolder) {
    std::vector<std::shared_ptr<ComponentProvider>> list;
    for (const formats::Format* f : {&format(), &dssiFormat()})
        list.push_back(std::make_shared<formats::FileProvider>(*f, formats::FileProviderOptions{std::nullopt, cacheFolder}));
    return list;
}

}  // namespace tb::platform::ladspa
