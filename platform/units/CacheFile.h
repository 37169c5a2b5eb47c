#pragma once
// The catalog caches' files: a first line naming the format with a checksum of the
// rest, so that a damaged file is never trusted even where it still parses, and
// atomic replacement, so that a scan cut short leaves the old file whole.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tb::platform {

uint64_t fnv1a(std::string_view bytes);
// Sixteen lower-case hex digits.
std::string hex(uint64_t value);

// The body of `file` when its first line is `magic` and the checksum matches. Any
// thread; blocks on the file.
std::optional<std::string> readChecked(const std::string& file, std::string_view magic);
// Writes `body` under `magic` through a temporary file renamed over `file`, making the
// folder first; false when it could not. Any thread; blocks on the file.
bool writeChecked(const std::string& file, std::string_view magic, const std::string& body);

}  // namespace tb::platform
