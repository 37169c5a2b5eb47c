#pragma once
// Four-character codes for LV2 plug-ins, which have URIs instead.
#include <string>
#include <vector>

#include "platform/units/Types.h"

namespace tb::platform::lv2 {

// Four letters or digits derived from a stable hash of `text`: the same on every machine.
FourCC codeFor(const std::string& text);

struct CodeRequest {
    std::string uri;
    std::string maker;
};
struct Codes {
    FourCC subtype = 0;
    FourCC maker = 0;
};

// Codes for a set of installed plug-ins, in the order given. The subtype comes from
// the URI and is unique among the set: when several URIs hash to the same code, the
// smallest URI (byte order) keeps it, and each of the others, taken in ascending URI
// order, gets the code of "<uri>#1", "<uri>#2", ... until one is free (neither another
// plug-in's own code nor one handed out before). The result does not depend on the
// order of the input. The maker code comes from the maker's name alone.
std::vector<Codes> assignCodes(const std::vector<CodeRequest>& plugins);

}  // namespace tb::platform::lv2
