/*
 * Converts between the fixed-size binary fields of the VST3 interfaces and std::string: class ids
 * to and from hex, UTF-16 to and from UTF-8, and bounded 8-bit text. The functions share no state,
 * and capacities count array elements, not bytes.
 */
#include "platform/units/vst3/Abi.h"

#include <cstring>

namespace tb::platform::vst3 {

std::string hexOf(const v3_tuid id) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        text += digits[id[i] >> 4];
        text += digits[id[i] & 15];
    }
    return text;
}

// Takes lower-case digits too, so hexOf() may give back another spelling. A bad digit stops the
// loop with the bytes before it already written to `id`.
bool parseId(const std::string& text, v3_tuid id) {
    if (text.size() != 32) return false;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (int i = 0; i < 16; ++i) {
        int high = value(text[2 * i]), low = value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        id[i] = uint8_t(high << 4 | low);
    }
    return true;
}

std::string utf8Of(const int16_t* text, size_t capacity) {
    std::string out;
    for (size_t i = 0; i < capacity && text[i]; ++i) {
        uint32_t c = uint16_t(text[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < capacity) {
            uint32_t low = uint16_t(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                // A surrogate pair carries ten bits in each half: D83C DFB5 gives 0x10000 + 0xF000
                // + 0x3B5 = 0x1F3B5.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | (c >> 12 & 0x3F));
            out += char(0x80 | (c >> 6 & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void copyUtf16(const std::string& text, int16_t* out, size_t capacity) {
    size_t n = 0;
    for (size_t i = 0; i < text.size() && n + 1 < capacity;) {
        uint8_t b = uint8_t(text[i]);
        uint32_t c = b;
        size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        // Keeps the payload bits of the lead byte: for E2 82 AC the length is 3, the mask 0x0F,
        // and the result 0x20AC.
        if (length > 1) c = b & (0x7F >> length);
        for (size_t k = 1; k < length && i + k < text.size(); ++k) c = c << 6 | (uint8_t(text[i + k]) & 0x3F);
        i += length;
        if (c >= 0x10000) {
            // A pair goes in whole or not at all, with one element left for the zero: at capacity
            // 4 it fits at n = 1, not at n = 2.
            if (n + 2 >= capacity) break;
            c -= 0x10000;
            out[n++] = int16_t(0xD800 + (c >> 10));
            out[n++] = int16_t(0xDC00 + (c & 0x3FF));
        } else {
            out[n++] = int16_t(c);
        }
    }
    if (capacity) out[n] = 0;
}

std::string textOf(const char* text, size_t capacity) { return std::string(text, strnlen(text, capacity)); }

}  // namespace tb::platform::vst3
