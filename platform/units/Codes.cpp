/*
 * Derives four-character codes from text by writing an FNV-1a hash in base 62. codeFor codes a
 * single text, assignCodes applies it to a set and settles clashes between subtypes, and
 * formatCodes goes through assignCodes and then replaces the makers. Nothing is kept between
 * calls, so stored codes stay valid as long as the hash and the digit table do.
 */
#include "platform/units/Codes.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

namespace tb::platform {

namespace {

uint64_t hashOf(const std::string& text) {
    // FNV-1a, 64 bits.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// `count` base-62 digits of `hash`, after `code`'s bytes.
FourCC digitsOf(uint64_t hash, int count, FourCC code = 0) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Takes the lowest digit first and shifts it towards the front: hash 63 with count 4 gives the
    // digits 1, 1, 0, 0 and so "BBAA".
    for (int i = 0; i < count; ++i) {
        code = (code << 8) | uint8_t(digits[hash % 62]);
        hash /= 62;
    }
    return code;
}

}  // namespace

FourCC codeFor(const std::string& text) { return digitsOf(hashOf(text), 4); }

std::vector<Codes> assignCodes(const std::vector<CodeRequest>& plugins) {
    std::vector<Codes> codes(plugins.size());
    std::vector<size_t> order(plugins.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return plugins[a].uri < plugins[b].uri; });

    std::set<FourCC> taken;
    for (size_t i = 0; i < plugins.size(); ++i) {
        codes[i].subtype = codeFor(plugins[i].uri);
        codes[i].maker = codeFor(plugins[i].maker);
        taken.insert(codes[i].subtype);
    }
    std::set<FourCC> kept;
    std::vector<size_t> displaced;
    // The insertion fails for all but the first URI in sorted order with a given code, so
    // displaced comes out sorted too.
    for (size_t i : order)
        if (!kept.insert(codes[i].subtype).second) displaced.push_back(i);
    for (size_t i : displaced) {
        for (unsigned n = 1;; ++n) {
            FourCC code = codeFor(plugins[i].uri + "#" + std::to_string(n));
            if (taken.insert(code).second) {
                codes[i].subtype = code;
                break;
            }
        }
    }
    return codes;
}

std::vector<Codes> formatCodes(char mark, const std::string& format,
                               const std::vector<std::string>& identities) {
    std::vector<CodeRequest> requests;
    for (const std::string& identity : identities) requests.push_back({format + ":" + identity, {}});
    std::vector<Codes> codes = assignCodes(requests);
    // Dividing by 62 four times skips the digits codeFor would take from this hash. Makers may
    // repeat; the subtype carries the uniqueness.
    for (size_t i = 0; i < codes.size(); ++i)
        codes[i].maker = digitsOf(hashOf(identities[i]) / 62 / 62 / 62 / 62, 3, uint8_t(mark));
    return codes;
}

}  // namespace tb::platform
