#pragma once
// A VST3 module: the shared object of a bundle (or a lone one), entered once while any
// user of it lives in this process and exited after the last, as the ABI asks.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/units/Unit.h"
#include "platform/units/vst3/Abi.h"

namespace tb::platform::vst3 {

struct ClassInfo {
    std::string id;  // hex
    std::string name;
    std::string vendor;         // may be empty
    std::string subCategories;  // "Instrument|Synth", "Fx|Delay"; may be empty
};

class Module {
public:
    // The module of the shared object `file`, shared with any other user in this
    // process; null with `error` set when it cannot be loaded, has no factory, or its
    // entry fails. Any thread but the audio threads; loads the file.
    static std::shared_ptr<Module> open(const std::string& file, std::optional<Error>& error);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    v3_plugin_factory** factory() const { return factory_; }
    const std::string& file() const { return file_; }
    // The factory's audio classes, in its order; the vendor falls back to the
    // factory's own. Any thread but the audio threads.
    std::vector<ClassInfo> audioClasses() const;

private:
    Module(std::string file) : file_(std::move(file)) {}

    std::string file_;
    void* handle_ = nullptr;
    bool entered_ = false;
    v3_plugin_factory** factory_ = nullptr;
};

// The binary of a bundle: `<bundle>/Contents/x86_64-linux/<name>.so`. Any thread.
std::string bundleBinary(const std::string& bundle);

}  // namespace tb::platform::vst3
