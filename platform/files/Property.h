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

// Serializes as a binary property list (format 1.0).
Bytes toBinaryPropertyList(const Property& root);

// Reads a property list of any format (binary, XML, JSON). On failure returns
// nothing and describes the fault in `error`.
std::optional<Property> parsePropertyList(const Bytes& data, std::string& error);

}  // namespace tb::platform
