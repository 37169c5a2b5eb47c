#pragma once
// Four-character codes for LV2 plug-ins, which have URIs instead: the subtype from the
// URI, the maker from the maker's name.
#include "platform/units/Codes.h"

namespace tb::platform::lv2 {

using platform::assignCodes;
using platform::CodeRequest;
using platform::codeFor;
using platform::Codes;

}  // namespace tb::platform::lv2
