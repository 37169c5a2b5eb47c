#pragma once
// What the plug-in states of one session may expand to together when read: as much as
// one property list may. Opening a session reads every state, loads its plug-ins at
// once and keeps their states, so the budget bounds what a session can hold, not only
// each of its lists.
#include "platform/files/Property.h"

namespace tb {

class StateBudget {
public:
    // Counts the state in; false when it cannot be read, or when the states counted
    // so far together expand to more than one list may. Any thread.
    bool take(const platform::Bytes& state) {
        const auto extent = platform::propertyListExtent(state);
        if (!extent) return false;
        used_.objects += extent->objects;
        used_.bytes += extent->bytes;
        return used_.objects <= platform::maximumExtent.objects && used_.bytes <= platform::maximumExtent.bytes;
    }

private:
    platform::PropertyExtent used_;
};

}  // namespace tb
