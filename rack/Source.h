#pragma once
// A track's live input: zero-based channels of the input device, counted over all
// its input streams. left == right is mono, right == left + 1 stereo.
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/Device.h"

namespace tb {

struct Source {
    int32_t left = 0;
    int32_t right = 0;
    bool operator==(const Source&) const = default;
};

// "Input 3" or "Input 3/4": channel numbers as the user counts them, from 1.
QString sourceTitle(const Source& source);

// Whether the device has both of the source's channels.
bool fits(const Source& source, const Device& device);

// The check before a source is installed: the fresh record of the device `uid` in
// `list`, when it is there and still has the source's channels.
std::optional<Device> recheckInput(const std::vector<Device>& list, const std::string& uid,
                                   const Source& source);

}  // namespace tb
