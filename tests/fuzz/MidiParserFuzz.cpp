// libFuzzer target over the MIDI parser: bytes cut into events of varying length,
// some fed as one stream. Every message out must be a well-formed channel message.
#include <cstddef>
#include <cstdint>

#include "platform/midi/Parser.h"

using tb::platform::midi::Message;

static void check(const Message& m) {
    if (m.status < 0x80 || m.status > 0xEF || m.data1 > 0x7F || m.data2 > 0x7F) __builtin_trap();
    const uint8_t kind = m.status >> 4;
    if ((kind == 0xC || kind == 0xD) && m.data2 != 0) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tb::platform::midi::Parser events, stream;
    size_t i = 0;
    while (i < size) {
        // The first byte of each chunk gives its length; the stream parser sees it all.
        const size_t length = data[i] % 64;
        ++i;
        const size_t end = i + length < size ? i + length : size;
        events.event(data + i, end - i, check);
        Message m;
        for (size_t k = i; k < end; ++k)
            if (stream.feed(data[k], m)) check(m);
        i = end;
    }
    return 0;
}
