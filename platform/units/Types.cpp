#include "platform/units/Types.h"

namespace tb::platform {

std::string quotedCode(FourCC code) {
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = char((code >> shift) & 0xff);
        if (c < 0x20 || c > 0x7e) return {};
        text += c;
    }
    return text + "'";
}

}  // namespace tb::platform
