#pragma once
// A track's live input: zero-based channels of the input device, counted over all
// its input streams. left == right is mono, right == left + 1 stereo.
#include <QString>
#include <cstdint>

namespace tb {

struct Source {
    int32_t left = 0;
    int32_t right = 0;
    bool operator==(const Source&) const = default;
};

// "Input 3" or "Input 3/4": channel numbers as the user counts them, from 1.
QString sourceTitle(const Source& source);

}  // namespace tb
