// The vector logarithm and power agree with the library's across the ranges the units
// use them for, lane by lane, and clamp powers beyond a float's normal range.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/units/builtin/VectorExponentials.h"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace tb::test {
namespace {

using platform::builtin::Floats;
using platform::builtin::floatLanes;

// The distance from the exact value in units of the float's last place there.
double ulps(float got, double exact) {
    const float near = float(exact);
    const double ulp = std::nextafter(std::fabs(near), INFINITY) - std::fabs(near);
    return std::fabs(double(got) - exact) / ulp;
}

// Spreads successive arguments over the lanes, so that every lane is checked.
template <class Function, class Exact>
double worst(float from, float to, float factorOrStep, bool multiply, Function f, Exact exact) {
    double worst = 0;
    Floats x{};
    uint32_t lane = 0;
    for (float a = from; a < to; a = multiply ? a * factorOrStep : a + factorOrStep) {
        x[lane] = a;
        if (++lane < floatLanes) continue;
        lane = 0;
        const Floats y = f(x);
        for (uint32_t k = 0; k < floatLanes; ++k) worst = std::max(worst, ulps(y[k], exact(double(x[k]))));
    }
    return worst;
}

TEST(VectorExponentials, AgreeWithTheLibraryWithinAFewUnitsInTheLastPlace) {
    const double log2 = worst(1e-7f, 1e6f, 1.00007f, true, platform::builtin::log2Of,
                              [](double x) { return std::log2(x); });
    EXPECT_LE(log2, 4.0) << "log2 over levels from -140 dB to +120 dB";
    EXPECT_EQ(platform::builtin::log2Of(Floats{} + 1.0f)[0], 0.0f);
    EXPECT_EQ(platform::builtin::log2Of(Floats{} + 0.25f)[3], -2.0f);

    const double exp2 = worst(-126.0f, 127.0f, 0.00173f, false, platform::builtin::exp2Of,
                              [](double y) { return std::exp2(y); });
    EXPECT_LE(exp2, 4.0) << "exp2 over the float's normal range";
    EXPECT_EQ(platform::builtin::exp2Of(Floats{} + 3.0f)[1], 8.0f);
    EXPECT_EQ(platform::builtin::exp2Of(Floats{} - 500.0f)[0], std::exp2(-126.0f)) << "clamped";
    EXPECT_EQ(platform::builtin::exp2Of(Floats{} + 500.0f)[0], std::exp2(127.0f)) << "clamped";
}

}  // namespace
}  // namespace tb::test
