/*
 * Loads CLAP files, shares each loaded one among its users, and reads the plug-ins it offers.
 * open() goes from dlopen through the entry's init to the factory, and gives an error at the step
 * that fails. describe() opens a file just long enough to copy its descriptors into records,
 * unless something else holds the library too. Descriptors are reached through the factory, so
 * keep the shared pointer while using one.
 */
#include "platform/units/clap/ClapLibrary.h"

#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>

#include <clap/plugin-features.h>

namespace tb::platform::clap {

namespace {

// One library per file and process: CLAP allows the entry's init once per load.
std::mutex librariesMutex;
// Weak pointers, so the map itself keeps no file loaded; an expired entry stays until the file is
// opened again.
std::map<std::string, std::weak_ptr<Library>> libraries;

bool hasFeature(const clap_plugin_descriptor_t& d, const char* feature) {
    // The feature list ends with a null pointer, and a missing list counts as empty.
    for (const char* const* f = d.features; f && *f; ++f)
        if (std::strcmp(*f, feature) == 0) return true;
    return false;
}

}  // namespace

Library::Library(std::string file, void* handle, const clap_plugin_entry_t* entry)
    : file_(std::move(file)), handle_(handle), entry_(entry) {}

Library::~Library() {
    // The order matters: deinit is code inside the file that dlclose may unload.
    if (entry_->deinit) entry_->deinit();
    dlclose(handle_);
}

std::shared_ptr<Library> Library::open(const std::string& file, std::optional<Error>& error) {
    // Held through the whole load, so a second thread asking for the same file waits and then
    // finds the finished library instead of running init again.
    std::lock_guard guard(librariesMutex);
    if (auto known = libraries[file].lock()) return known;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = Error{"The plug-in file " + quoted(file) + " cannot be loaded: " + (why ? why : "unknown error") + ".",
                      status::failedInitialization};
        return nullptr;
    }
    auto* entry = static_cast<const clap_plugin_entry_t*>(dlsym(handle, "clap_entry"));
    if (!entry || !entry->init || !entry->get_factory) {
        dlclose(handle);
        error = Error{"The file " + quoted(file) + " is no CLAP plug-in: it has no entry point.",
                      status::failedInitialization};
        return nullptr;
    }
    if (!clap_version_is_compatible(entry->clap_version) || !entry->init(file.c_str())) {
        dlclose(handle);
        error = Error{"The plug-in file " + quoted(file) + " refused to start.", status::failedInitialization};
        return nullptr;
    }
    // From here the Library owns the handle, so a failed factory check below ends in its
    // destructor, with deinit and dlclose. The failures above close the handle by hand, as no init
    // has succeeded.
    std::shared_ptr<Library> library(new Library(file, handle, entry));
    library->factory_ = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (!library->factory_ || !library->factory_->get_plugin_count || !library->factory_->get_plugin_descriptor ||
        !library->factory_->create_plugin) {
        error = Error{"The file " + quoted(file) + " is no CLAP plug-in: it has no plug-in factory.",
                      status::failedInitialization};
        return nullptr;
    }
    // Stored only once the factory has passed, so a file that failed is tried afresh next time.
    libraries[file] = library;
    return library;
}

const clap_plugin_descriptor_t* Library::descriptor(const std::string& id) const {
    const uint32_t count = factory_->get_plugin_count(factory_);
    for (uint32_t i = 0; i < count; ++i) {
        const clap_plugin_descriptor_t* d = factory_->get_plugin_descriptor(factory_, i);
        if (d && d->id && id == d->id) return d;
    }
    return nullptr;
}

FourCC kindOf(const clap_plugin_descriptor_t& d) {
    const bool instrument = hasFeature(d, CLAP_PLUGIN_FEATURE_INSTRUMENT);
    const bool effect = hasFeature(d, CLAP_PLUGIN_FEATURE_AUDIO_EFFECT);
    if (instrument) return effect ? kind::musicEffect : kind::instrument;
    // A note effect counts only if it is an audio effect as well; alone it falls through to 0.
    if (effect) return hasFeature(d, CLAP_PLUGIN_FEATURE_NOTE_EFFECT) ? kind::musicEffect : kind::effect;
    return 0;
}

std::vector<formats::FilePlugin> describe(const std::string& file) {
    std::vector<formats::FilePlugin> plugins;
    std::optional<Error> error;
    std::shared_ptr<Library> library = Library::open(file, error);
    if (!library) return plugins;
    const clap_plugin_factory_t* factory = library->factory();
    const uint32_t count = factory->get_plugin_count(factory);
    for (uint32_t i = 0; i < count; ++i) {
        const clap_plugin_descriptor_t* d = factory->get_plugin_descriptor(factory, i);
        // A plug-in without an id is left out, since descriptor() could not find it again.
        if (!d || !d->id || !*d->id) continue;
        // One built for an incompatible CLAP version is still listed, but with type 0.
        const FourCC type = clap_version_is_compatible(d->clap_version) ? kindOf(*d) : 0;
        // The ports are known only to an instance: the kind's usual buses.
        plugins.push_back({file, d->id, d->name && *d->name ? d->name : d->id, d->vendor ? d->vendor : "", type,
                           type == kind::instrument ? 0u : 2u, 2u});
    }
    return plugins;
}

}  // namespace tb::platform::clap
