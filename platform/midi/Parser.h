#pragma once
// Turns MIDI 1.0 wire bytes into three-byte channel messages: running status,
// real-time bytes between the bytes of a message, system exclusive of any length and
// system common messages skipped, incomplete messages dropped. Program change and
// channel pressure carry 0 as their second data byte. Real-time safe: no allocation.
#include <cstddef>
#include <cstdint>

namespace tb::platform::midi {

struct Message {
    uint8_t status = 0;  // 0x80-0xEF: kind in the high four bits, channel in the low four
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    bool operator==(const Message&) const = default;
};

class Parser {
public:
    // Takes one byte; true when it completes a channel message, written to `out`.
    bool feed(uint8_t byte, Message& out);
    // The end of one event (a JACK event, a sequencer event): a message still missing
    // data bytes is dropped and system exclusive ends. Running status stays.
    void endEvent();

    // Feeds a whole event and calls `take(message)` for each message it completes.
    template <typename Take>
    void event(const uint8_t* bytes, size_t count, Take&& take) {
        Message message;
        for (size_t i = 0; i < count; ++i)
            if (feed(bytes[i], message)) take(message);
        endEvent();
    }

private:
    uint8_t running_ = 0;   // the channel status data bytes belong to; 0 = none
    uint8_t data_ = 0;      // the first data byte, while a second one is due
    uint8_t have_ = 0;      // data bytes collected for the running status
    uint8_t skip_ = 0;      // data bytes of a system common message still to skip
    bool exclusive_ = false;
};

}  // namespace tb::platform::midi
