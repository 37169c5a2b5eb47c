#pragma once
// The hardware settings the Audio Setup menu offers, and the write that changes one
// on the device itself.
#include <array>
#include <cstdint>

#include "platform/audio/DeviceLayer.h"

namespace tb {

inline constexpr std::array<double, 5> offeredRates = {44100, 48000, 88200, 96000, 192000};
inline constexpr std::array<uint32_t, 7> offeredBuffers = {32, 64, 128, 256, 512, 1024, 2048};

// Writes the nominal rate ('nsrt', as a 64-bit float) or the buffer size ('fsiz', as
// unsigned 32-bit frames) of a device; the layer's status, 0 when the device took it.
// Main thread; may block briefly while the backend applies it (a JACK server's
// buffer change, an ALSA hardware check). Does not allocate.
platform::Status writeDeviceProperty(platform::audio::DeviceLayer& layer, uint32_t device,
                                     platform::FourCC selector, double value);

}  // namespace tb
