#pragma once
// Base-2 logarithms and powers for vectors of samples, in plain arithmetic: a loop of
// them vectorises where the library's calls would not, and gives the same results on
// every processor and at every vector width. Within about three units in the last place
// of a float for the levels and gains units work with (normal, positive arguments;
// powers between 2^-126 and 2^127, beyond which they are clamped).
#include <bit>
#include <cstdint>

namespace tb::platform::builtin {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
using Floats = float __attribute__((vector_size(32)));
using Ints = int32_t __attribute__((vector_size(32)));
constexpr uint32_t floatLanes = sizeof(Floats) / sizeof(float);

// The helpers are always inlined, so their vector arguments never cross a call.
[[gnu::always_inline]] inline Floats log2Of(Floats x) {
    const Ints bits = std::bit_cast<Ints>(x);
    Ints exponent = ((bits >> 23) & 0xff) - 127;
    const Ints mantissa = (bits & 0x007fffff) | 0x3f800000;  // 1 <= m < 2
    Floats m = std::bit_cast<Floats>(mantissa);
    // Centred on 1 (sqrt(1/2) <= m < sqrt(2)), where the series below converges fastest.
    const Ints high = m > 1.41421356f;  // all ones where true
    m = high ? m * 0.5f : m;
    exponent -= high;  // true is -1
    // ln m = 2 atanh(s) = 2 (s + s^3/3 + s^5/5 + ...), s = (m - 1) / (m + 1), |s| < 0.172.
    const Floats s = (m - 1.0f) / (m + 1.0f);
    const Floats s2 = s * s;
    Floats series = s2 * (1.0f / 11) + 1.0f / 9;
    series = series * s2 + 1.0f / 7;
    series = series * s2 + 1.0f / 5;
    series = series * s2 + 1.0f / 3;
    series = series * s2 + 1.0f;
    constexpr float twoOverLn2 = 2.88539008f;  // 2 log2(e)
    return __builtin_convertvector(exponent, Floats) + s * series * twoOverLn2;
}

[[gnu::always_inline]] inline Floats exp2Of(Floats y) {
    y = y < -126.0f ? Floats{} - 126.0f : y;
    y = y > 127.0f ? Floats{} + 127.0f : y;
    // y = k + f with k whole and -1/2 <= f < 1/2; 2^f from its series in f ln 2.
    const Floats shifted = y + 0.5f;
    Ints k = __builtin_convertvector(shifted, Ints);  // toward zero
    k += __builtin_convertvector(k, Floats) > shifted;  // down to the floor (true is -1)
    const Floats t = (y - __builtin_convertvector(k, Floats)) * 0.693147181f;
    Floats p = t * (1.0f / 720) + 1.0f / 120;
    p = p * t + 1.0f / 24;
    p = p * t + 1.0f / 6;
    p = p * t + 0.5f;
    p = p * t + 1.0f;
    p = p * t + 1.0f;
    const Ints scale = (k + 127) << 23;
    return p * std::bit_cast<Floats>(scale);
}

#pragma GCC diagnostic pop

}  // namespace tb::platform::builtin
