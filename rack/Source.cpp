/*
 * Turns a source into the user's wording and tests it against device records. Both channels must
 * lie in the device's range, and recheckInput applies that test to a record from the list it is
 * given.
 */
#include "rack/Source.h"

#include "rack/Text.h"

namespace tb {

QString sourceTitle(const Source& source) {
    // Widened before 1 is added, so the largest int32_t cannot overflow.
    if (source.left == source.right)
        return fill(rackText("Input %d"), {QString::number(qint64(source.left) + 1)});
    return fill(rackText("Input %d/%d"),
                {QString::number(qint64(source.left) + 1), QString::number(qint64(source.right) + 1)});
}

bool fits(const Source& source, const Device& device) {
    return source.left >= 0 && source.right >= 0 && source.right < device.inputs &&
           source.left < device.inputs;
}

std::optional<Device> recheckInput(const std::vector<Device>& list, const std::string& uid,
                                   const Source& source) {
    for (const Device& device : list)
        if (device.uid == uid) return fits(source, device) ? std::optional(device) : std::nullopt;
    return std::nullopt;
}

}  // namespace tb
