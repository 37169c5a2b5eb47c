#pragma once
// What a tree must be like for its binary list to read back as the same tree.
#include "platform/files/Property.h"

namespace tb::platform {

// What the tree's list expands to when read; nothing when it cannot be written so
// that it reads back the same: text that is not UTF-8 or holds a zero character, a
// date beyond 32 bits of seconds, nesting deeper than maximumNesting, or more than
// maximumExtent. Any thread.
std::optional<PropertyExtent> writableExtent(const Property& root);

}  // namespace tb::platform
