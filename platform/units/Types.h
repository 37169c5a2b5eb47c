#pragma once
// Basic value types shared by the engine and the plug-in host layer: statuses,
// four-character codes, time stamps and non-interleaved buffer lists.
#include <cstdint>
#include <string>
#include <string_view>

namespace tb::platform {

// How a parameter's values spread over its range, where the format says; stepped
// takes integers only (a switch, a choice).
enum class Scale : uint8_t { linear, logarithmic, stepped };

using Status = int32_t;
using FourCC = uint32_t;

constexpr FourCC fourcc(const char (&code)[5]) {
    return (FourCC(uint8_t(code[0])) << 24) | (FourCC(uint8_t(code[1])) << 16) |
           (FourCC(uint8_t(code[2])) << 8) | FourCC(uint8_t(code[3]));
}

// "'abcd'", or nothing when a byte is not printable ASCII.
std::string quotedCode(FourCC code);
// A name between typographic quotes, as the messages show names. Any thread.
std::string quoted(const std::string& text);

// Statuses the program interprets or shows to the user.
namespace status {
constexpr Status ok = 0;
constexpr Status paramError = -50;
constexpr Status memFull = -108;
constexpr Status formatNotSupported = -10868;
constexpr Status tooManyFramesToProcess = -10874;
constexpr Status instanceInvalidated = -66749;
// Host-layer statuses of our own, for conditions without a classic number.
constexpr Status uninitialized = -10867;
constexpr Status invalidProperty = -10879;
constexpr Status failedInitialization = -10875;
constexpr Status invalidElement = -10877;
constexpr Status propertyNotWritable = -10865;
constexpr Status unknownProperty = 2003332927;    // 'who?'
constexpr Status badDevice = 560227702;           // '!dev'
constexpr Status unsupportedOperation = 1970171760;  // 'unop'
constexpr Status illegalOperation = 1852797029;   // 'nope'
}  // namespace status

namespace kind {
constexpr FourCC instrument = fourcc("aumu");
constexpr FourCC effect = fourcc("aufx");
constexpr FourCC musicEffect = fourcc("aumf");
}  // namespace kind

struct TimeStamp {
    double sampleTime = 0;
    uint64_t hostTime = 0;
    uint32_t flags = 0;  // bit 0: sampleTime valid
};

// One buffer of a non-interleaved (1 channel) or interleaved list.
struct AudioBuffer {
    uint32_t channels = 0;
    uint32_t bytes = 0;
    void* data = nullptr;
};

struct BufferList {
    uint32_t count = 0;
    AudioBuffer* buffers = nullptr;
};

// A buffer list with its own storage for N buffers.
template <uint32_t N>
struct BufferListStorage {
    AudioBuffer buffers[N]{};
    BufferList list{N, buffers};
};

using RenderFlags = uint32_t;
namespace renderFlag {
constexpr RenderFlags outputIsSilence = 0x10;
}

// The signature of every render callback: the device's call into the engine and a
// unit's call for its input.
using RenderCallback = Status (*)(void* context, RenderFlags* flags, const TimeStamp* time,
                                  uint32_t bus, uint32_t frames, BufferList* list);

// Transport-state flag bits a unit may see.
namespace transport {
constexpr uint32_t changed = 1;
constexpr uint32_t moving = 2;
constexpr uint32_t recording = 4;
constexpr uint32_t cycling = 8;
}  // namespace transport

}  // namespace tb::platform
