#pragma once
// The middle of a benchmark's runs (the upper middle of an even count).
#include <algorithm>
#include <vector>

namespace tb::bench {

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace tb::bench
