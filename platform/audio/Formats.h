#pragma once
// The byte forms device layers answer with: float stream descriptions and the
// stream-configuration buffer list.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/audio/DeviceLayer.h"

namespace tb::platform::audio {

// 32-bit float linear PCM: one buffer per channel, or every channel in one buffer.
inline StreamFormat floatStream(double rate, uint32_t channels, bool interleaved) {
    StreamFormat f;
    f.sampleRate = rate;
    f.formatId = format::linearPCM;
    f.formatFlags = format::isFloat | format::isPacked | (interleaved ? 0 : format::isNonInterleaved);
    f.bytesPerFrame = interleaved ? 4 * channels : 4;
    f.bytesPerPacket = f.bytesPerFrame;
    f.framesPerPacket = 1;
    f.channelsPerFrame = channels;
    f.bitsPerChannel = 32;
    return f;
}

// A buffer list with the given channels per buffer, each sized for `frames` floats per
// channel; the data pointers are null.
inline std::vector<uint8_t> encodeBufferList(const std::vector<uint32_t>& channels,
                                             uint32_t frames) {
    std::vector<uint8_t> bytes(bufferListHeaderBytes + bufferListEntryBytes * channels.size());
    const uint32_t count = uint32_t(channels.size());
    std::memcpy(bytes.data(), &count, 4);
    for (size_t i = 0; i < channels.size(); ++i) {
        uint8_t* entry = bytes.data() + bufferListHeaderBytes + bufferListEntryBytes * i;
        const uint32_t size = channels[i] * frames * 4;
        std::memcpy(entry, &channels[i], 4);
        std::memcpy(entry + 4, &size, 4);
    }
    return bytes;
}

template <typename T>
std::vector<uint8_t> bytesOf(const T& value) {
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

}  // namespace tb::platform::audio
