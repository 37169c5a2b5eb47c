#pragma once
// An audio device as the rack sees it; identified across scans and files by `uid`.
#include <cstdint>
#include <string>

namespace tb {

struct Device {
    uint32_t id = 0;
    std::string name;
    double rate = 0;
    int64_t outputs = 0;
    int64_t inputs = 0;
    int64_t buffer = 0;
    std::string uid;
    bool operator==(const Device&) const = default;
};

}  // namespace tb
