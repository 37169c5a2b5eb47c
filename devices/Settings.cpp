/*
 * Writes a device setting in the width its selector needs: 4 bytes for the buffer size, 8 for any
 * other selector.
 */
#include "devices/Settings.h"

namespace tb {

namespace audio = platform::audio;

platform::Status writeDeviceProperty(audio::DeviceLayer& layer, uint32_t device,
                                     platform::FourCC selector, double value) {
    const audio::PropertyAddress address{selector, audio::scope::global, 0};
    if (selector == audio::selector::bufferSize) {
        // The fraction is dropped, so value must fit an unsigned 32-bit integer.
        const uint32_t frames = uint32_t(value);
        return layer.setProperty(device, address, sizeof frames, &frames);
    }
    return layer.setProperty(device, address, sizeof value, &value);
}

}  // namespace tb
