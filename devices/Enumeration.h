#pragma once
// Reads the usable devices from the device layer. A pure reader: safe to run on any
// thread, several at once.
#include <cstdint>
#include <optional>
#include <vector>

#include "devices/Device.h"
#include "platform/audio/DeviceLayer.h"

namespace tb {

// The usable devices in the layer's order; nothing when the device list, or a device
// among `requiredIds`, cannot be read.
std::optional<std::vector<Device>> scanDevices(platform::audio::DeviceLayer& layer,
                                               const std::vector<uint32_t>& requiredIds);

// One device; nothing when any of its properties cannot be read or is out of range.
std::optional<Device> readDevice(platform::audio::DeviceLayer& layer, uint32_t id);

// The channels of one direction ('outp' or 'inpt'), summed over its buffers.
std::optional<int64_t> countChannels(platform::audio::DeviceLayer& layer, uint32_t id,
                                     platform::FourCC scope);

// The ids a scan must be able to read: the input device's, then the output device's.
std::vector<uint32_t> currentDeviceIds(const std::optional<Device>& input,
                                       const std::optional<Device>& output);

// The layer's default output if it has two or more outputs, else the first such device.
std::optional<Device> chooseDefaultOutput(platform::audio::DeviceLayer& layer,
                                          const std::vector<Device>& devices);

}  // namespace tb
