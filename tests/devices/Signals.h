#pragma once
// Checks that a sine came through a path whole: its level, its pitch (within the
// 0.3 % the drift correction may bend it), and no step larger than the sine itself
// can make (a dropout, a repeat or a click would).
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace tb::testing {

struct SineCheck {
    double peak = 0;
    double frequency = 0;
    double largestStep = 0;
    double allowedStep = 0;
    bool whole(double amplitude, double hz) const {
        return std::abs(peak - amplitude) <= 0.02 * amplitude &&
               std::abs(frequency - hz) <= 0.004 * hz && largestStep <= allowedStep;
    }
    std::string describe() const {
        return "peak " + std::to_string(peak) + ", " + std::to_string(frequency) + " Hz, step " +
               std::to_string(largestStep) + " of at most " + std::to_string(allowedStep);
    }
};

inline SineCheck checkSine(const std::vector<float>& samples, double rate, double amplitude, double hz) {
    SineCheck c;
    c.allowedStep = 1.05 * amplitude * 2 * std::numbers::pi * hz / rate;
    size_t crossings = 0, first = 0, last = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        c.peak = std::max(c.peak, double(std::abs(samples[i])));
        c.largestStep = std::max(c.largestStep, double(std::abs(samples[i] - samples[i - 1])));
        if ((samples[i - 1] < 0) != (samples[i] < 0)) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings > 1) c.frequency = (crossings - 1) / 2.0 / (double(last - first) / rate);
    return c;
}

}  // namespace tb::testing
