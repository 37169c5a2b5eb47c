/*
 * Turns codes and names into quoted text for messages.
 */
#include "platform/units/Types.h"

namespace tb::platform {

std::string quotedCode(FourCC code) {
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = char((code >> shift) & 0xff);
        // Bytes from 0x80 up fail one test or the other, whether char is signed or not.
        if (c < 0x20 || c > 0x7e) return {};
        text += c;
    }
    return text + "'";
}

std::string quoted(const std::string& text) { return "\xE2\x80\x9C" + text + "\xE2\x80\x9D"; }

}  // namespace tb::platform
