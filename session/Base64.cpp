/*
 * Converts bytes to padded base64 and back, three bytes to four characters through a 24-bit group.
 * Decoding is strict: a length that is not a multiple of four, a character outside the alphabet or
 * a misplaced '=' yields nullopt, not partial bytes.
 */
#include "session/Base64.h"

#include <array>

namespace tb {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time from the alphabet, so the two directions cannot disagree. -1 marks
// characters outside it, '=' included.
constexpr std::array<int8_t, 256> decodingTable() {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[uint8_t(alphabet[i])] = int8_t(i);
    return table;
}
constexpr auto values = decodingTable();

}  // namespace

std::string toBase64(const platform::Bytes& bytes) {
    std::string out;
    out.reserve(size_t(base64Length(int64_t(bytes.size()))));
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        const uint32_t n = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (const size_t rest = bytes.size() - i; rest > 0) {
        // One or two bytes are left, and the missing ones count as zero: "M" alone gives "TQ==".
        const uint32_t n = uint32_t(bytes[i]) << 16 | (rest == 2 ? uint32_t(bytes[i + 1]) << 8 : 0);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<platform::Bytes> fromBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    // A non-empty text has at least four characters here, so the index cannot wrap.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    platform::Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        uint32_t n = 0;
        for (size_t j = 0; j < 4; ++j) {
            // Only the counted '=' at the very end pass as zero; one elsewhere, as in "T=Fu",
            // meets -1 in the table.
            const bool pad = last && j >= 4 - padding;
            const int8_t v = pad ? 0 : values[uint8_t(text[i + j])];
            if (v < 0) return std::nullopt;
            n = n << 6 | uint32_t(v);
        }
        out.push_back(uint8_t(n >> 16));
        // Each '=' drops one byte from the last group: "TQ==" gives one byte.
        if (!last || padding < 2) out.push_back(uint8_t(n >> 8));
        if (!last || padding < 1) out.push_back(uint8_t(n));
        // Bits below the last whole byte must be zero, so each text has one meaning.
        if (last && ((padding == 1 && (n & 0xff)) || (padding == 2 && (n & 0xffff)))) return std::nullopt;
    }
    return out;
}

}  // namespace tb
