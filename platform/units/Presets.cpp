/*
 * Keeps presets as binary property lists, one file per preset in a folder per component. The
 * preset's name lives in the file name: save escapes it, and presets lists the folder and decodes
 * the names again. Reading and deleting go by the location in the Preset, not by its name. With an
 * empty folder_ the listing is empty and save fails.
 */
#include "platform/units/Presets.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/units/Registry.h"

namespace tb::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* extension = ".preset";

// Leaves out '/', so that a name stays one path component, '.', so that the extension is the one
// save adds, and '%', so that decoding can undo the escaping.
bool keeps(unsigned char c) { return std::isalnum(c) || c == ' ' || c == '-' || c == '_'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

Error fileError(const std::string& name, const std::string& why) {
    return Error{"The preset \xE2\x80\x9C" + name + "\xE2\x80\x9D " + why, status::paramError};
}

}  // namespace

std::string escapedFileName(const std::string& name) {
    std::string out;
    // The bytes are unsigned so that those above 0x7F print as two digits and fit the buffer: 0xC3
    // becomes "%C3".
    for (unsigned char c : name) {
        if (keeps(c)) {
            out += char(c);
        } else {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", c);
            out += code;
        }
    }
    return out;
}

std::string unescapedFileName(const std::string& file) {
    std::string out;
    for (size_t i = 0; i < file.size(); ++i) {
        // Both digits must be there, so a '%' without two hex digits after it stays as it is. In
        // "A%2FB" the digits 2 and 15 give 47, which is '/', and the scan goes on at 'B'.
        if (file[i] == '%' && i + 2 < file.size()) {
            const int high = hexDigit(file[i + 1]), low = hexDigit(file[i + 2]);
            if (high >= 0 && low >= 0) {
                out += char(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += file[i];
    }
    return out;
}

std::string defaultPresetFolder() {
    // A relative XDG_DATA_HOME is ignored and HOME is tried next.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return std::string(xdg) + "/tonebench/presets";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/tonebench/presets";
    return {};
}

PresetFolder::PresetFolder(std::optional<std::string> folder)
    : folder_(folder ? std::move(*folder) : defaultPresetFolder()) {}

std::string PresetFolder::folderOf(const Component& component) const {
    // The codes name a component uniquely across formats and never change.
    char name[32];
    const ComponentDescription& d = component.description;
    std::snprintf(name, sizeof name, "%08x-%08x-%08x", d.type, d.subtype, d.maker);
    return folder_ + "/" + name;
}

std::vector<Preset> PresetFolder::presets(const Component& component) {
    std::vector<Preset> found;
    std::error_code error;
    if (folder_.empty()) return found;
    // A component without saved presets has no folder; the iterator then sets the error and the
    // loop runs zero times.
    for (const fs::directory_entry& entry : fs::directory_iterator(folderOf(component), error)) {
        const fs::path& path = entry.path();
        // Also skips the temporaries of save, whose extension is ".tmp" with a process id.
        if (path.extension() != extension || !entry.is_regular_file(error)) continue;
        found.push_back({unescapedFileName(path.stem().string()), {}, path.string(), true});
    }
    // Byte order: "Zoo" comes before "amp".
    std::sort(found.begin(), found.end(), [](const Preset& a, const Preset& b) { return a.name < b.name; });
    return found;
}

std::optional<Error> PresetFolder::read(const Component&, const Preset& preset, PropertyDict& state) {
    std::ifstream in(preset.location, std::ios::binary);
    if (!in) return fileError(preset.name, "cannot be opened.");
    const Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string why;
    std::optional<Property> parsed = parsePropertyList(data, why);
    // Null both for data that does not parse and for a list whose root is not a dictionary; state
    // is assigned after this check and so stays unchanged on failure.
    const PropertyDict* dictionary = parsed ? parsed->get<PropertyDict>() : nullptr;
    if (!dictionary) return fileError(preset.name, "cannot be read.");
    state = *dictionary;
    return std::nullopt;
}

std::optional<Error> PresetFolder::save(const Component& component, const std::string& name,
                                        const PropertyDict& state) {
    if (folder_.empty()) return fileError(name, "has no folder to go to: HOME is not set.");
    const std::string folder = folderOf(component);
    std::error_code error;
    // A failure here is not reported at once: without the folder the stream below cannot open, and
    // that gives the error.
    fs::create_directories(folder, error);
    const std::string file = folder + "/" + escapedFileName(name) + extension;
    const std::string temporary = file + ".tmp" + std::to_string(getpid());
    const Bytes data = toBinaryPropertyList(state);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        out.flush();
        // Empty data counts as a failure, so that it does not replace an existing preset of this
        // name.
        if (data.empty() || !out) {
            fs::remove(temporary, error);
            return fileError(name, "cannot be written in " + folder + ".");
        }
    }
    // Replaces a preset of the same name in one step; until then the old file is untouched.
    fs::rename(temporary, file, error);
    if (error) {
        fs::remove(temporary, error);
        return fileError(name, "cannot be written in " + folder + ".");
    }
    return std::nullopt;
}

std::optional<Error> PresetFolder::remove(const Component&, const Preset& preset) {
    std::error_code error;
    // remove returns false without an error when the file is already gone, so that is reported as
    // a failure too.
    if (!fs::remove(preset.location, error) || error) return fileError(preset.name, "cannot be deleted.");
    return std::nullopt;
}

}  // namespace tb::platform
