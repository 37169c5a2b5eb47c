/*
 * Builds the device list from property reads on the device layer, treating what the layer returns
 * as unchecked input. scanDevices fetches the ids and has readDevice assemble each device, which
 * in turn counts the channels of both directions with countChannels. A failure travels up as an
 * empty optional, and scanDevices decides whether it costs one device or the whole scan. No state
 * is kept between calls.
 */
#include "devices/Enumeration.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tb {

namespace audio = platform::audio;
using platform::FourCC;
using platform::Status;

namespace {

// No property read allocates more than this.
constexpr uint32_t maxPropertyBytes = 1048576;
// Limit for the channel sum of one direction of a device.
constexpr int64_t maxChannels = 65536;

audio::PropertyAddress address(FourCC selector, FourCC scope = audio::scope::global) {
    return {selector, scope, 0};
}

// A fixed-size value; nothing unless the read succeeds with all of its bytes.
template <typename T>
std::optional<T> readValue(audio::DeviceLayer& layer, uint32_t object, FourCC selector) {
    // The size goes in as the room available and comes back as the bytes delivered, so a short
    // answer is told from a full one.
    T value{};
    uint32_t size = sizeof(T);
    if (layer.property(object, address(selector), size, &value) != platform::status::ok ||
        size != sizeof(T))
        return std::nullopt;
    return value;
}

std::optional<std::string> readText(audio::DeviceLayer& layer, uint32_t id, FourCC selector) {
    std::optional<std::string> value;
    if (layer.text(id, address(selector), value) != platform::status::ok) return std::nullopt;
    return value;
}

// Copies the bytes out, so the position needs no alignment for a 32-bit read.
uint32_t readUInt32(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

// The device ids of the system object; nothing when the list cannot be read.
std::optional<std::vector<uint32_t>> deviceIds(audio::DeviceLayer& layer) {
    const auto list = address(audio::selector::devices);
    uint32_t size = 0;
    if (layer.propertySize(audio::systemObject, list, size) != platform::status::ok) return std::nullopt;
    // Ids are 4 bytes each, so a size of 10, say, cannot be a list of them.
    if (size > maxPropertyBytes || size % 4 != 0) return std::nullopt;
    // An empty list is a valid answer and differs from the empty optional of a failed read.
    if (size == 0) return std::vector<uint32_t>{};
    std::vector<uint32_t> ids(size / 4, 0);
    uint32_t returned = size;
    if (layer.property(audio::systemObject, list, returned, ids.data()) != platform::status::ok)
        return std::nullopt;
    // The list can change between the size query and the read. A shorter answer is accepted and
    // the vector cut to it; one that claims more than the buffer holds is refused.
    if (returned % 4 != 0 || returned > size) return std::nullopt;
    ids.resize(returned / 4);
    return ids;
}

}  // namespace

std::optional<int64_t> countChannels(audio::DeviceLayer& layer, uint32_t id, FourCC scope) {
    const auto configuration = address(audio::selector::streamConfiguration, scope);
    uint32_t size = 0;
    if (layer.propertySize(id, configuration, size) != platform::status::ok || size > maxPropertyBytes)
        return std::nullopt;
    // No stream configuration at all means no channels in this direction, which is not a failure.
    if (size == 0) return 0;
    std::vector<uint8_t> bytes(size);
    uint32_t returned = size;
    if (layer.property(id, configuration, returned, bytes.data()) != platform::status::ok ||
        returned > size)
        return std::nullopt;
    if (returned < audio::bufferListHeaderBytes) return std::nullopt;
    uint32_t count = readUInt32(bytes.data());
    // Dividing the bytes that arrived, rather than multiplying the claimed count, cannot overflow,
    // and it keeps the loop's reads inside the buffer.
    if (count > (returned - audio::bufferListHeaderBytes) / audio::bufferListEntryBytes)
        return std::nullopt;
    int64_t channels = 0;
    for (uint32_t i = 0; i < count; ++i) {
        channels += readUInt32(bytes.data() + audio::bufferListHeaderBytes +
                               audio::bufferListEntryBytes * i);
        // Tested after each addition, so the sum stays far below the range of int64_t whatever the
        // entries claim.
        if (channels > maxChannels) return std::nullopt;
    }
    return channels;
}

std::optional<Device> readDevice(audio::DeviceLayer& layer, uint32_t id) {
    // A failed read becomes 0, which the range check below rejects along with zero, infinite and
    // NaN values.
    double rate = readValue<double>(layer, id, audio::selector::nominalRate).value_or(0);
    uint32_t buffer = readValue<uint32_t>(layer, id, audio::selector::bufferSize).value_or(0);
    if (!std::isfinite(rate) || rate < 1.0 || rate > 4294967295.0 || buffer == 0)
        return std::nullopt;
    auto outputs = countChannels(layer, id, audio::scope::output);
    if (!outputs) return std::nullopt;
    auto inputs = countChannels(layer, id, audio::scope::input);
    if (!inputs) return std::nullopt;
    auto uid = readText(layer, id, audio::selector::uid);
    if (!uid) return std::nullopt;
    auto name = readText(layer, id, audio::selector::name);
    if (!name) return std::nullopt;
    return Device{id, *name, rate, *outputs, *inputs, int64_t(buffer), *uid};
}

std::optional<std::vector<Device>> scanDevices(audio::DeviceLayer& layer,
                                               const std::vector<uint32_t>& requiredIds) {
    auto ids = deviceIds(layer);
    if (!ids) return std::nullopt;
    std::vector<Device> devices;
    for (uint32_t id : *ids) {
        auto device = readDevice(layer, id);
        if (!device) {
            // An unreadable device is normally left out. For a required one the whole scan gives
            // nothing, so the caller can tell a failed read from a device that is gone.
            if (std::find(requiredIds.begin(), requiredIds.end(), id) != requiredIds.end())
                return std::nullopt;
            continue;
        }
        // A mono-only output without inputs is of no use to the rack.
        if (device->outputs <= 1 && device->inputs <= 0) continue;
        devices.push_back(std::move(*device));
    }
    return devices;
}

// One device used for both directions appears twice, which does no harm to the lookup in
// scanDevices.
std::vector<uint32_t> currentDeviceIds(const std::optional<Device>& input,
                                       const std::optional<Device>& output) {
    std::vector<uint32_t> ids;
    if (input) ids.push_back(input->id);
    if (output) ids.push_back(output->id);
    return ids;
}

std::optional<Device> chooseDefaultOutput(audio::DeviceLayer& layer,
                                          const std::vector<Device>& devices) {
    // The pointers refer into the caller's vector; the chosen device is copied out on return.
    std::vector<const Device*> candidates;
    for (const Device& d : devices)
        if (d.outputs > 1) candidates.push_back(&d);
    if (candidates.empty()) return std::nullopt;
    uint32_t preferred =
        readValue<uint32_t>(layer, audio::systemObject, audio::selector::defaultOutput).value_or(0);
    // A default with fewer than two outputs is not among the candidates, so the first candidate is
    // taken instead.
    for (const Device* d : candidates)
        if (d->id == preferred) return *d;
    return *candidates.front();
}

}  // namespace tb
