#pragma once
// The device layer the program runs on: one device list over every backend (JACK,
// ALSA, Null Output), with ids unique across them, the properties each device answers,
// and output streams and capture callbacks opened on the owning backend.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/Backend.h"
#include "platform/audio/DeviceLayer.h"

namespace tb::platform::audio {

class SystemDeviceLayer : public DeviceLayer {
public:
    // Backends in the order the default output prefers them.
    explicit SystemDeviceLayer(std::vector<std::unique_ptr<Backend>> backends);
    ~SystemDeviceLayer() override;

    // The id of an input device's one input stream.
    static ObjectId inputStream(ObjectId device) { return device | streamBit; }

    Status propertySize(ObjectId object, const PropertyAddress& address,
                        uint32_t& size) override;
    Status property(ObjectId object, const PropertyAddress& address, uint32_t& size,
                    void* data) override;
    Status text(ObjectId object, const PropertyAddress& address,
                std::optional<std::string>& value) override;
    Status setProperty(ObjectId object, const PropertyAddress& address, uint32_t size,
                       const void* data) override;
    bool hasOutputComponent() override { return true; }
    Status createOutput(std::unique_ptr<OutputStream>& stream) override;
    Status createIOProc(ObjectId device, IOProc proc, void* context, IOProcId& id) override;
    Status startIO(ObjectId device, IOProcId id) override;
    Status stopIO(ObjectId device, IOProcId id) override;
    Status destroyIOProc(ObjectId device, IOProcId id) override;

    struct Owner {
        Backend* backend = nullptr;
        std::string uid;
    };
    std::optional<Owner> owner(ObjectId device);

private:
    static constexpr ObjectId streamBit = 0x80000000u;
    struct Capture {
        ObjectId device = 0;
        Owner owner;
        InputRoute route;
        std::unique_ptr<BackendStream> stream;
    };

    ObjectId idFor(Backend* backend, const std::string& uid);  // holds mutex_
    std::vector<ObjectId> refresh();
    std::optional<std::vector<uint8_t>> answer(ObjectId object, const PropertyAddress& address,
                                               Status& status);

    std::vector<std::unique_ptr<Backend>> backends_;
    std::mutex mutex_;
    std::map<std::string, ObjectId> ids_;
    std::map<ObjectId, Owner> owners_;
    std::vector<ObjectId> listed_;
    bool scanned_ = false;
    ObjectId next_ = 2;
    std::map<IOProcId, Capture> captures_;
    IOProcId nextCapture_ = 1;
};

class JackBackend;

// The layer over JACK (when a server runs), the ALSA hardware devices and Null Output.
// `jack`, when given, is set to the layer's JACK backend (the MIDI services share its
// client); it lives as long as the layer. `jackName` is the program's JACK client name.
std::unique_ptr<SystemDeviceLayer> createSystemDeviceLayer(JackBackend** jack = nullptr,
                                                           const std::string& jackName = "Tonebench");

}  // namespace tb::platform::audio
