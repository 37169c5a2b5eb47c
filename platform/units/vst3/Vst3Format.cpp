#include "platform/units/vst3/Vst3Format.h"

#include <filesystem>

#include "platform/units/vst3/Module.h"
#include "platform/units/vst3/Vst3Presets.h"
#include "platform/units/vst3/Vst3Unit.h"

namespace tb::platform::vst3 {

namespace {

// Whether a shared object is one the host loads: a bundle's binary for this machine,
// or a lone one outside any bundle.
bool isModule(const std::filesystem::path& file) {
    for (auto at = file.parent_path(); at.has_relative_path(); at = at.parent_path())
        if (at.extension() == ".vst3")
            return file.parent_path() == at / "Contents" / "x86_64-linux";
    return true;
}

bool hasCategory(const std::string& list, const std::string& wanted) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = std::min(list.find('|', start), list.size());
        if (list.compare(start, end - start, wanted) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::vector<formats::FilePlugin> describe(const std::string& file) {
    std::vector<formats::FilePlugin> plugins;
    if (!isModule(file)) return plugins;
    std::optional<Error> error;
    std::shared_ptr<Module> module = Module::open(file, error);
    if (!module) return plugins;
    for (const ClassInfo& c : module->audioClasses()) {
        const bool instrument = hasCategory(c.subCategories, "Instrument");
        plugins.push_back({file, c.id, c.name, c.vendor, instrument ? kind::instrument : kind::effect,
                           instrument ? 0u : 2u, 2});
    }
    return plugins;
}

namespace {

// The .vstpreset files in the usual folders; made at first use, as HOME then says.
Vst3Presets& presets() {
    static Vst3Presets files;
    return files;
}

}  // namespace

const formats::Format& format() {
    static const formats::Format vst3{
        "vst3", "VST3", '~', ".so",
        {"VST3_PATH", true, {"~/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3"}},
        describe, make, &presets()};
    return vst3;
}

std::shared_ptr<ComponentProvider> provider(const std::optional<std::string>& cacheFolder) {
    return std::make_shared<formats::FileProvider>(format(), formats::FileProviderOptions{std::nullopt, cacheFolder});
}

}  // namespace tb::platform::vst3
