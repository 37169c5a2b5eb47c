#include "platform/midi/Parser.h"

namespace tb::platform::midi {

namespace {

// Data bytes of a channel message kind (0x8-0xE).
uint8_t dataBytes(uint8_t status) {
    const uint8_t kind = status >> 4;
    return kind == 0xC || kind == 0xD ? 1 : 2;
}

// Data bytes of a system common message; song position has two.
uint8_t commonDataBytes(uint8_t status) {
    switch (status) {
        case 0xF1:
        case 0xF3: return 1;
        case 0xF2: return 2;
        default: return 0;
    }
}

}  // namespace

bool Parser::feed(uint8_t byte, Message& out) {
    if (byte >= 0xF8) return false;  // real time: may fall anywhere, changes nothing
    if (byte >= 0x80) {
        have_ = 0;
        skip_ = 0;
        exclusive_ = byte == 0xF0;
        if (byte < 0xF0) {
            running_ = byte;
        } else {
            running_ = 0;  // system messages cancel running status
            skip_ = commonDataBytes(byte);
        }
        return false;
    }
    if (exclusive_) return false;
    if (skip_ > 0) {
        --skip_;
        return false;
    }
    if (running_ == 0) return false;
    if (dataBytes(running_) == 1) {
        out = {running_, byte, 0};
        return true;
    }
    if (have_ == 0) {
        data_ = byte;
        have_ = 1;
        return false;
    }
    have_ = 0;
    out = {running_, data_, byte};
    return true;
}

void Parser::endEvent() {
    have_ = 0;
    skip_ = 0;
    exclusive_ = false;
}

}  // namespace tb::platform::midi
