#pragma once
// Standard base64 (RFC 4648 alphabet, with padding, no line breaks).
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/Property.h"

namespace tb {

std::string toBase64(const platform::Bytes& bytes);
// Nothing when the text is not canonical padded base64.
std::optional<platform::Bytes> fromBase64(std::string_view text);
// The length of the base64 text of `bytes` bytes.
constexpr int64_t base64Length(int64_t bytes) { return 4 * ((bytes + 2) / 3); }

}  // namespace tb
