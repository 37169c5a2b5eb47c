#pragma once
// The audio device layer: devices and streams addressed by object id and property,
// with statuses, plus the output stream and input callbacks the engine drives.
// Backends (JACK, ALSA, Null Output) and the scripted test layer implement it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/units/Types.h"

namespace tb::platform::audio {

using ObjectId = uint32_t;
constexpr ObjectId systemObject = 1;

struct PropertyAddress {
    FourCC selector = 0;
    FourCC scope = 0;
    uint32_t element = 0;
};

namespace selector {
constexpr FourCC devices = fourcc("dev#");        // system: array of uint32 ids
constexpr FourCC defaultOutput = fourcc("dOut");  // system: uint32 id
constexpr FourCC nominalRate = fourcc("nsrt");    // device: double
constexpr FourCC bufferSize = fourcc("fsiz");     // device: uint32 frames
constexpr FourCC streamConfiguration = fourcc("slay");  // device: buffer-list bytes
constexpr FourCC uid = fourcc("uid ");            // device: text
constexpr FourCC name = fourcc("lnam");           // device: text
constexpr FourCC streams = fourcc("stm#");        // device: array of uint32 stream ids
constexpr FourCC streamFormat = fourcc("sfmt");   // stream: StreamFormat
}  // namespace selector

namespace scope {
constexpr FourCC global = fourcc("glob");
constexpr FourCC output = fourcc("outp");
constexpr FourCC input = fourcc("inpt");
}  // namespace scope

// A stream description: 40 bytes, as the stream-format property holds it.
struct StreamFormat {
    double sampleRate = 0;
    uint32_t formatId = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(StreamFormat) == 40);

namespace format {
constexpr FourCC linearPCM = fourcc("lpcm");
constexpr uint32_t isFloat = 0x1;
constexpr uint32_t isBigEndian = 0x2;
constexpr uint32_t isSignedInteger = 0x4;
constexpr uint32_t isPacked = 0x8;
constexpr uint32_t isNonInterleaved = 0x20;
}  // namespace format

// Byte layout of the stream-configuration property: a uint32 buffer count, 4 bytes of
// padding, then 16-byte entries {uint32 channels, uint32 bytes, 8-byte data pointer}.
constexpr uint32_t bufferListHeaderBytes = 8;
constexpr uint32_t bufferListEntryBytes = 16;

// The capture callback: called once per input cycle with the device's own buffers.
using IOProc = Status (*)(ObjectId device, const TimeStamp* now, const BufferList* input,
                          const TimeStamp* inputTime, BufferList* output,
                          const TimeStamp* outputTime, void* context);
using IOProcId = uint64_t;

// One open output stream to a device: configured step by step, then started.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual Status setDevice(ObjectId device) = 0;
    // The device side's format; its channel count is the device's output channels.
    virtual Status deviceFormat(StreamFormat& format) = 0;
    // The engine side's format (non-interleaved float stereo at the engine's rate).
    virtual Status setClientFormat(const StreamFormat& format) = 0;
    // One entry per device channel: the engine channel it plays, or -1 for silence.
    virtual Status setChannelMap(const int32_t* map, uint32_t count) = 0;
    virtual Status setRenderCallback(RenderCallback callback, void* context) = 0;
    virtual Status setMaximumFrames(uint32_t frames) = 0;
    virtual Status initialize() = 0;
    virtual Status start() = 0;
    virtual Status stop() = 0;
    virtual Status uninitialize() = 0;
    // The real-time (SCHED_FIFO) priority of the thread that calls the render callback
    // once started, 0 when it runs at normal priority. Main thread; never blocks.
    virtual int realtimePriority() const { return 0; }
};

class DeviceLayer {
public:
    virtual ~DeviceLayer() = default;

    virtual Status propertySize(ObjectId object, const PropertyAddress& address,
                                uint32_t& size) = 0;
    // `size` holds the capacity on entry and the bytes written on return.
    virtual Status property(ObjectId object, const PropertyAddress& address, uint32_t& size,
                            void* data) = 0;
    // Text properties (uid, name); an empty reference comes back as nothing.
    virtual Status text(ObjectId object, const PropertyAddress& address,
                        std::optional<std::string>& value) = 0;
    virtual Status setProperty(ObjectId object, const PropertyAddress& address, uint32_t size,
                               const void* data) = 0;

    // Output: false when no output stream can be made at all.
    virtual bool hasOutputComponent() = 0;
    virtual Status createOutput(std::unique_ptr<OutputStream>& stream) = 0;

    // Input capture callbacks on a device.
    virtual Status createIOProc(ObjectId device, IOProc proc, void* context, IOProcId& id) = 0;
    virtual Status startIO(ObjectId device, IOProcId id) = 0;
    virtual Status stopIO(ObjectId device, IOProcId id) = 0;
    virtual Status destroyIOProc(ObjectId device, IOProcId id) = 0;
};

}  // namespace tb::platform::audio
