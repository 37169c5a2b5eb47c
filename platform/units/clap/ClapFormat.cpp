/*
 * Describes CLAP to the shared file-based plug-in code, giving its search path and the functions
 * that scan and make plug-ins, and builds a provider on that description.
 */
#include "platform/units/clap/ClapFormat.h"

#include <cstdlib>

#include "platform/units/clap/ClapLibrary.h"
#include "platform/units/clap/ClapUnit.h"

namespace tb::platform::clap {

const formats::Format& format() {
    static const formats::Format clap{
        "clap", "CLAP", '=', ".clap", {"CLAP_PATH", false, {"~/.clap", "/usr/lib/clap"}}, describe, make};
    return clap;
}

std::shared_ptr<ComponentProvider> provider(const std::optional<std::string>& cacheFolder) {
    // CLAP_PATH adds to the usual folders; the tests take it alone.
    std::optional<std::string> pinned;
    // An empty value counts as not set.
    if (const char* only = std::getenv("TONEBENCH_CLAP_PATH_ONLY"); only && *only) {
        const char* path = std::getenv("CLAP_PATH");
        pinned = path ? path : "";
    }
    return std::make_shared<formats::FileProvider>(format(), formats::FileProviderOptions{pinned, cacheFolder});
}

}  // namespace tb::platform::clap
