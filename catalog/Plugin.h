#pragma once
// A plug-in as the catalog lists it and session files store it.
#include <cstdint>
#include <string>

#include "platform/units/Types.h"

namespace tb {

struct Plugin {
    platform::FourCC type = 0;
    platform::FourCC subtype = 0;
    platform::FourCC maker = 0;
    std::string brand;  // UTF-8
    std::string name;   // UTF-8

    bool isInstrument() const { return type == platform::kind::instrument; }
};

// Equal when the codes are equal and the texts are canonically equivalent.
bool operator==(const Plugin& a, const Plugin& b);

}  // namespace tb
