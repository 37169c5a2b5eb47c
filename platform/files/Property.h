#pragma once
// Property-list values: the tree a unit's full state is made of, and its binary form.
#include <optional>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tb::platform {

struct Property;
using PropertyArray = std::vector<Property>;
using PropertyDict = std::map<std::string, Property>;
using Bytes = std::vector<uint8_t>;

struct PropertyDate {
    double secondsSince2001 = 0;  // the property-list epoch
    bool operator==(const PropertyDate&) const = default;
};

struct Property {
    using Value = std::variant<bool, int64_t, double, std::string, Bytes, PropertyDate,
                               PropertyArray, PropertyDict>;
    Value value;

    Property() : value(false) {}
    template <typename T>
        requires std::is_constructible_v<Value, T&&>
    Property(T&& v) : value(std::forward<T>(v)) {}
    Property(const char* s) : value(std::string(s)) {}
    Property(int v) : value(int64_t(v)) {}

    template <typename T>
    const T* get() const { return std::get_if<T>(&value); }
    bool operator==(const Property&) const = default;
};

// What a list expands to when read: every object reached through every reference (an
// object referred to twice counts twice), and the bytes of the strings and data among
// them.
struct PropertyExtent {
    uint64_t objects = 0;
    uint64_t bytes = 0;
    bool operator==(const PropertyExtent&) const = default;
};

// The most a list may expand to: far beyond any plug-in's state, while reading the
// largest one stays within a few hundred MiB. And the deepest nesting of arrays and
// dictionaries.
inline constexpr PropertyExtent maximumExtent{uint64_t(1) << 20, uint64_t(64) << 20};
inline constexpr int maximumNesting = 512;

// How a list that cannot be read or written is described.
inline constexpr const char* unreadableListText = "The data couldn't be read because it isn't in the correct format.";
inline constexpr const char* unwritableListText = "The data couldn't be written because it isn't in the correct format.";

// What `data` expands to when read, found without reading it, in time and memory
// linear in its size; nothing when that is more than maximumExtent or the list cannot
// be read safely (nested deeper than maximumNesting, a cycle, a zero character in a
// binary string, tables outside the data). Any thread; allocates.
std::optional<PropertyExtent> propertyListExtent(const Bytes& data);

// Serializes as a binary property list (format 1.0); empty when the tree cannot be
// written so that it reads back the same (text that is not UTF-8 or holds a zero
// character, a date beyond 32 bits of seconds, nesting deeper than maximumNesting,
// more than maximumExtent). Any thread; allocates.
Bytes toBinaryPropertyList(const Property& root);

// Reads a binary or XML property list within the bounds of propertyListExtent. On
// failure returns nothing and describes the fault in `error`. Any thread; allocates.
std::optional<Property> parsePropertyList(const Bytes& data, std::string& error);

}  // namespace tb::platform
