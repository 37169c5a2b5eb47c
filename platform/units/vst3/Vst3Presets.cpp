/*
 * Keeps presets as files, in one folder per plug-in under each root. `presetFile` lays a state out
 * as a header, the chunks and a closing list that locates them; `presetState` follows the header's
 * offset to that list and rebuilds the state. Listing reads headers only, and loading reads the
 * whole file again. Saving and deleting touch just the player's root, and all operations find the
 * folder through `folderOf`, so a change there would hide presets saved before.
 */
#include "platform/units/vst3/Vst3Presets.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/units/Registry.h"
#include "platform/units/Unit.h"
#include "platform/units/formats/FileProvider.h"

namespace tb::platform::vst3 {

namespace fs = std::filesystem;

namespace {

constexpr size_t headerSize = 48;  // "VST3", version, class id, the chunk list's offset
constexpr size_t idSize = 32;
constexpr size_t largestPreset = size_t(48) << 20;  // as much as a session keeps of a state

void put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put64(Bytes& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Lowest byte first, the reverse of `put32` and `put64`. It checks no bounds: the caller must know
// that `at + bytes` lies within the file.
uint64_t get(const Bytes& in, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(in[at + size_t(i)]) << (8 * i);
    return v;
}

// The class id a preset file names; empty for a file that is no preset.
std::string classOf(const Bytes& file) {
    if (file.size() < headerSize || std::memcmp(file.data(), "VST3", 4) != 0) return {};
    return std::string(file.begin() + 8, file.begin() + 8 + idSize);
}

// The file's first `wanted` bytes, or all of it; none past `limit` or unreadable.
std::optional<Bytes> readFile(const fs::path& path, size_t limit, size_t wanted = SIZE_MAX) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    // The limit applies to the whole file even when only its header is wanted.
    if (error || size > limit) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    // A file shorter than `wanted` is read whole, and `classOf` then turns away one too short for
    // a header.
    Bytes bytes(std::min<size_t>(size, wanted));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) return std::nullopt;
    return bytes;
}

std::string classIdOf(const Component& component) {
    auto parts = formats::splitIdentifier(component.identifier);
    return parts ? parts->second : std::string();
}

// <vendor>/<plug-in>, as other hosts name the folders, each part a safe file name.
fs::path folderOf(const Component& component) {
    // Splits at the first ": " only: "A: B: C" gives the vendor "A" and the plug-in "B: C". A name
    // without it goes under "Unknown".
    const size_t colon = component.name.find(": ");
    const std::string vendor = colon == std::string::npos ? std::string() : component.name.substr(0, colon);
    const std::string plugin = colon == std::string::npos ? component.name : component.name.substr(colon + 2);
    return fs::path(escapedFileName(vendor.empty() ? "Unknown" : vendor)) / escapedFileName(plugin);
}

Error unreadable(const Preset& preset) {
    return Error{"The preset " + quoted(preset.name) + " cannot be read.", status::invalidProperty};
}

}  // namespace

Bytes presetFile(const std::string& classId, const PropertyDict& state) {
    Bytes out{'V', 'S', 'T', '3'};
    put32(out, 1);
    std::string id = classId;
    // Padded or cut to exactly 32 characters, so that the header stays 48 bytes and the list's
    // offset stays at byte 40, where `presetState` looks.
    id.resize(idSize, '0');
    out.insert(out.end(), id.begin(), id.end());
    const size_t listOffsetAt = out.size();
    put64(out, 0);
    struct Entry {
        const char* id;
        uint64_t offset, size;
    };
    std::vector<Entry> entries;
    for (auto [key, chunk] : {std::pair{"component", "Comp"}, {"controller", "Cont"}}) {
        auto at = state.find(key);
        const Bytes* bytes = at == state.end() ? nullptr : at->second.get<Bytes>();
        if (!bytes) continue;
        // The offset is taken before the chunk is appended. A component of 100 bytes and a
        // controller of 20 start at 48 and 148; the list follows at 168 and, with two entries of
        // 20 bytes after its 8, ends the file at 216.
        entries.push_back({chunk, out.size(), bytes->size()});
        out.insert(out.end(), bytes->begin(), bytes->end());
    }
    const uint64_t listOffset = out.size();
    // Fills in the eight zero bytes left in the header, as the offset is known only once the
    // chunks are written.
    for (int i = 0; i < 8; ++i) out[listOffsetAt + size_t(i)] = uint8_t(listOffset >> (8 * i));
    out.insert(out.end(), {'L', 'i', 's', 't'});
    put32(out, uint32_t(entries.size()));
    for (const Entry& e : entries) {
        out.insert(out.end(), e.id, e.id + 4);
        put64(out, e.offset);
        put64(out, e.size);
    }
    return out;
}

std::optional<PropertyDict> presetState(const Bytes& file, const std::string& classId) {
    if (classOf(file) != classId) return std::nullopt;
    const uint64_t list = get(file, 40, 8);
    // The order matters: `list` is held against the file's size before it is subtracted, as the
    // unsigned difference would wrap. The 8 bytes are the tag and the count.
    if (list < headerSize || list > file.size() || file.size() - list < 8 || std::memcmp(&file[list], "List", 4) != 0)
        return std::nullopt;
    const uint64_t count = get(file, size_t(list) + 4, 4);
    // Dividing the room left, not multiplying the count, avoids overflow. With the list at 168 of
    // 216 bytes, (216 - 168 - 8) / 20 allows two entries.
    if (count > (file.size() - list - 8) / 20) return std::nullopt;
    PropertyDict state;
    for (uint64_t i = 0; i < count; ++i) {
        const size_t entry = size_t(list + 8 + i * 20);
        const uint64_t offset = get(file, entry + 4, 8), size = get(file, entry + 12, 8);
        // Compares the size with what remains after the offset, since `offset + size` could wrap
        // and pass.
        if (offset > file.size() || size > file.size() - offset) return std::nullopt;
        Bytes chunk(file.begin() + std::ptrdiff_t(offset), file.begin() + std::ptrdiff_t(offset + size));
        // Chunks with other ids are skipped, and a repeated id keeps its last chunk. Only the
        // component is required below.
        if (!std::memcmp(&file[entry], "Comp", 4)) state["component"] = std::move(chunk);
        else if (!std::memcmp(&file[entry], "Cont", 4)) state["controller"] = std::move(chunk);
    }
    if (!state.contains("component")) return std::nullopt;
    return state;
}

Vst3Presets::Vst3Presets(std::string player, std::vector<std::string> shipped)
    : player_(std::move(player)), shipped_(std::move(shipped)) {}

std::string Vst3Presets::defaultPlayerFolder() {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.vst3/presets";
}

std::vector<std::string> Vst3Presets::defaultShippedFolders() {
    return {"/usr/share/vst3/presets", "/usr/local/share/vst3/presets"};
}

std::vector<Preset> Vst3Presets::presets(const Component& component) {
    const std::string id = classIdOf(component);
    std::vector<Preset> list;
    auto collect = [&](const std::string& root, bool player) {
        std::vector<Preset> found;
        std::error_code error;
        // A folder that is missing or cannot be opened sets `error` and simply adds nothing.
        for (fs::directory_iterator it(fs::path(root) / folderOf(component), error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().extension() != ".vstpreset") continue;
            // Only the header is needed to tell whose preset it is.
            std::optional<Bytes> head = readFile(it->path(), largestPreset, headerSize);
            if (!head || classOf(*head) != id) continue;
            found.push_back({unescapedFileName(it->path().stem().string()), "", it->path().string(), player});
        }
        // Sorted within each root, so shipped presets stay ahead of the player's, and a name
        // present in two roots appears twice.
        std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.name < b.name; });
        list.insert(list.end(), found.begin(), found.end());
    };
    for (const std::string& folder : shipped_) collect(folder, false);
    collect(player_, true);
    return list;
}

std::optional<Error> Vst3Presets::read(const Component& component, const Preset& preset, PropertyDict& state) {
    std::optional<Bytes> file = readFile(preset.location, largestPreset);
    std::optional<PropertyDict> read = file ? presetState(*file, classIdOf(component)) : std::nullopt;
    if (!read) return unreadable(preset);
    // Assigned only after a full read, so a failure leaves the caller's state as it was.
    state = std::move(*read);
    return std::nullopt;
}

std::optional<Error> Vst3Presets::save(const Component& component, const std::string& name, const PropertyDict& state) {
    const fs::path folder = fs::path(player_) / folderOf(component);
    const fs::path file = folder / (escapedFileName(name) + ".vstpreset");
    const Bytes bytes = presetFile(classIdOf(component), state);
    std::error_code error;
    fs::create_directories(folder, error);
    // Written beside the target and then renamed over it, so a failed write leaves an earlier
    // preset of that name whole. The extension also keeps `presets` from listing a half-written
    // file.
    const fs::path partial = file.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // Flushed here because an error met only when the stream closes would go unseen. A folder
        // that could not be made shows up here too, as the stream did not open.
        if (!out.flush()) error = std::make_error_code(std::errc::io_error);
    }
    if (!error) fs::rename(partial, file, error);
    if (!error) return std::nullopt;
    fs::remove(partial, error);
    return Error{"The preset " + quoted(name) + " cannot be saved in " + folder.string() + ".", status::invalidProperty};
}

std::optional<Error> Vst3Presets::remove(const Component& component, const Preset& preset) {
    std::error_code error;
    const fs::path folder = fs::path(player_) / folderOf(component);
    // The deletion comes last in the condition, so it runs only for a player's preset lying
    // directly in this plug-in's folder. A file already gone also counts as a failure, as
    // `fs::remove` then returns false.
    if (!preset.player || fs::path(preset.location).parent_path() != folder || !fs::remove(preset.location, error))
        return Error{"The preset " + quoted(preset.name) + " cannot be deleted.", status::invalidProperty};
    return std::nullopt;
}

}  // namespace tb::platform::vst3
