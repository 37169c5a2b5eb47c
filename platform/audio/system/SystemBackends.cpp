/*
 * Assembles the device layer from its three backends. The order of the pushes matters, as the
 * layer asks them in turn for a default output and takes the first usable one.
 */
#include "platform/audio/alsa/AlsaBackend.h"
#include "platform/audio/jack/JackBackend.h"
#include "platform/audio/null/NullBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"

namespace tb::platform::audio {

std::unique_ptr<SystemDeviceLayer> createSystemDeviceLayer(JackBackend** jack, const std::string& jackName) {
    std::vector<std::unique_ptr<Backend>> backends;
    auto jackBackend = std::make_unique<JackBackend>(std::nullopt, jackName);
    // Taken before the move below, which leaves `jackBackend` null while the object keeps its
    // address.
    if (jack) *jack = jackBackend.get();
    backends.push_back(std::move(jackBackend));
    backends.push_back(std::make_unique<AlsaBackend>());
    backends.push_back(std::make_unique<NullBackend>());
    return std::make_unique<SystemDeviceLayer>(std::move(backends));
}

}  // namespace tb::platform::audio
