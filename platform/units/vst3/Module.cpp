/*
 * Loads VST3 module files and lists the audio plug-ins they offer. open() finds the library, runs
 * its optional entry call and gets its factory, which audioClasses() then questions. Callers share
 * one Module per path for as long as one of them holds it; when the last lets go, the destructor
 * shuts the library down in reverse order.
 */
#include "platform/units/vst3/Module.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace tb::platform::vst3 {

// "/a/Foo 1.2.vst3" gives "/a/Foo 1.2.vst3/Contents/x86_64-linux/Foo 1.2.so". The ending is
// appended as text, so a dot within the name survives.
std::string bundleBinary(const std::string& bundle) {
    std::filesystem::path path(bundle);
    return (path / "Contents" / "x86_64-linux" / path.stem()).string() + ".so";
}

std::shared_ptr<Module> Module::open(const std::string& file, std::optional<Error>& error) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<Module>> open;
    // Held through loading as well, so two threads asking for the same file cannot both start it.
    std::lock_guard guard(mutex);
    if (auto known = open[file].lock()) return known;
    // A bundle with binaries for other systems only, or one half installed.
    const std::filesystem::path binary(file);
    const std::filesystem::path bundle = binary.parent_path().parent_path().parent_path();
    if (bundle.extension() == ".vst3" && !std::filesystem::exists(binary)) {
        error = Error{"The VST3 bundle " + quoted(bundle.string()) + " has no binary for this machine (" +
                          (binary.parent_path().filename() / binary.filename()).string() + ").",
                      status::failedInitialization};
        return nullptr;
    }
    // From here each early return destroys the module, and the destructor undoes just the steps
    // recorded in handle_, entered_ and factory_. A module whose entry call failed is thus closed
    // without its exit call.
    std::shared_ptr<Module> module(new Module(file));
    module->handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module->handle_) {
        const char* why = dlerror();
        error = Error{"The plug-in file " + quoted(file) + " cannot be loaded: " + (why ? why : "unknown error") + ".",
                      status::failedInitialization};
        return nullptr;
    }
    auto factory = reinterpret_cast<FactoryFunction>(dlsym(module->handle_, factoryEntry));
    if (!factory) {
        error = Error{"The file " + quoted(file) + " is no VST3 plug-in: it has no entry point.",
                      status::failedInitialization};
        return nullptr;
    }
    // The entry is optional in practice, but when there is one it must succeed.
    if (auto entry = reinterpret_cast<EntryFunction>(dlsym(module->handle_, moduleEntry))) {
        if (!entry(module->handle_)) {
            error = Error{"The VST3 module " + quoted(file) + " failed to start.", status::failedInitialization};
            return nullptr;
        }
        module->entered_ = true;
    }
    module->factory_ = factory();
    if (!module->factory_) {
        error = Error{"The VST3 module " + quoted(file) + " has no plug-ins to offer.", status::failedInitialization};
        return nullptr;
    }
    // Stored after all steps have succeeded, so a file that failed is tried afresh next time. The
    // weak pointer does not keep the library loaded.
    open[file] = module;
    return module;
}

// The factory's code lives in the library, so it is released before the exit call, and dlclose
// comes last.
Module::~Module() {
    if (factory_) v3_cpp_obj_unref(factory_);
    if (entered_)
        if (auto exit = reinterpret_cast<ExitFunction>(dlsym(handle_, moduleExit))) exit();
    if (handle_) dlclose(handle_);
}

std::vector<ClassInfo> Module::audioClasses() const {
    std::vector<ClassInfo> classes;
    v3_factory_info factoryInfo{};
    std::string factoryVendor;
    if (v3_cpp_obj(factory_)->get_factory_info(factory_, &factoryInfo) == V3_OK)
        factoryVendor = textOf(factoryInfo.vendor, sizeof factoryInfo.vendor);
    v3_plugin_factory_2** second = nullptr;
    // A successful query adds a reference, given back after the loop.
    if (v3_cpp_obj_query_interface(factory_, v3_plugin_factory_2_iid, &second) != V3_OK) second = nullptr;
    const int32_t count = v3_cpp_obj(factory_)->num_classes(factory_);
    for (int32_t i = 0; i < count; ++i) {
        v3_class_info_2 info{};
        // The second factory adds the sub-categories and the vendor of each class.
        if (!second || v3_cpp_obj(second)->get_class_info_2(second, i, &info) != V3_OK) {
            v3_class_info plain{};
            if (v3_cpp_obj(factory_)->get_class_info(factory_, i, &plain) != V3_OK) continue;
            // The plain record has no vendor or sub-categories; those stay empty in the zeroed
            // `info`, and the factory's vendor stands in below.
            std::memcpy(info.class_id, plain.class_id, sizeof info.class_id);
            std::memcpy(info.category, plain.category, sizeof info.category);
            std::memcpy(info.name, plain.name, sizeof info.name);
        }
        if (textOf(info.category, sizeof info.category) != audioClassCategory) continue;
        std::string vendor = textOf(info.vendor, sizeof info.vendor);
        classes.push_back({hexOf(info.class_id), textOf(info.name, sizeof info.name),
                           vendor.empty() ? factoryVendor : vendor,
                           textOf(info.sub_categories, sizeof info.sub_categories)});
    }
    if (second) v3_cpp_obj_unref(second);
    return classes;
}

}  // namespace tb::platform::vst3
