#pragma once
// Four-character codes for plug-ins whose formats name them otherwise (URIs, ids,
// labels): stable hashes, the same on every machine and in every session file. Pure
// functions: any thread; they allocate.
#include <string>
#include <vector>

#include "platform/units/Types.h"

namespace tb::platform {

// Four letters or digits derived from a stable hash of `text`: the same on every machine.
FourCC codeFor(const std::string& text);

struct CodeRequest {
    std::string uri;  // the format's own identity of the plug-in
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

// Codes for the plug-ins of a format other than LV2, from `identities` (unique within
// the format). The subtype is assigned as assignCodes does from "<format>:<identity>";
// the maker is `mark` followed by three digits of the identity's hash. No LV2 plug-in
// or built-in unit has a maker code starting with a character other than a letter or
// digit, so with one such mark per format the codes of different formats never meet.
std::vector<Codes> formatCodes(char mark, const std::string& format,
                               const std::vector<std::string>& identities);

}  // namespace tb::platform
