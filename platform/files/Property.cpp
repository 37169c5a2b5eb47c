/*
 * Converts between Property trees and libplist's nodes, with one recursive function for each
 * direction. Both entry points measure first: writing checks the tree before building nodes, and
 * reading checks the raw bytes before libplist parses them. Those limits bound the recursion and
 * the memory used. Nodes live only within a call; results are copied out before they are freed.
 */
#include "platform/files/Property.h"
#include "platform/files/PropertyBounds.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tb::platform {
namespace {

plist_t toNode(const Property& p) {
    return std::visit(
        [](const auto& v) -> plist_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) return plist_new_bool(v);
            else if constexpr (std::is_same_v<T, int64_t>) return plist_new_uint(uint64_t(v));
            else if constexpr (std::is_same_v<T, double>) return plist_new_real(v);
            else if constexpr (std::is_same_v<T, std::string>) return plist_new_string(v.c_str());
            else if constexpr (std::is_same_v<T, Bytes>)
                return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
            else if constexpr (std::is_same_v<T, PropertyDate>) {
                // Rounding down keeps the fraction from going negative: -0.25 becomes second -1
                // plus 750000 microseconds. The narrowing to 32 bits relies on the range check in
                // writableExtent.
                double whole = std::floor(v.secondsSince2001);
                return plist_new_date(int32_t(whole),
                                      int32_t(std::lround((v.secondsSince2001 - whole) * 1e6)));
            } else if constexpr (std::is_same_v<T, PropertyArray>) {
                plist_t a = plist_new_array();
                // The array takes ownership of each appended node, as a dictionary does below, so
                // freeing the root frees the whole tree.
                for (const auto& item : v) plist_array_append_item(a, toNode(item));
                return a;
            } else {
                plist_t d = plist_new_dict();
                for (const auto& [key, item] : v) plist_dict_set_item(d, key.c_str(), toNode(item));
                return d;
            }
        },
        p.value);
}

// A date's seconds since 2001. libplist hands them out cut to whole microseconds, and
// without their sign less than a second before 2001; its binary form of the date
// alone (marker 0x33 and a big-endian double after the header) keeps them exactly.
double secondsOf(plist_t date) {
    // Written from a copy, so that the date becomes the root of its own list and the original tree
    // is left alone.
    plist_t copy = plist_copy(date);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(copy, &bin, &length);
    plist_free(copy);
    uint64_t bits = 0;
    // The header fills bytes 0 to 7, the marker is byte 8 and the double bytes 9 to 16, hence at
    // least 17. Shifting the bytes in gives the same bits on any host. If the form differs, the
    // bits stay zero and the date is the epoch itself.
    if (bin && length >= 17 && uint8_t(bin[8]) == 0x33)
        for (int i = 9; i < 17; ++i) bits = bits << 8 | uint8_t(bin[i]);
    plist_to_bin_free(bin);
    double seconds = 0;
    std::memcpy(&seconds, &bits, sizeof seconds);
    return seconds;
}

std::optional<Property> fromNode(plist_t node, int depth) {
    // The root is at depth 0, so 512 nested arrays take depths 0 to 511 and a value in the
    // innermost one, at 512, still passes. A null node is what a failed parse leaves.
    if (!node || depth > maximumNesting) return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Property(bool(b));
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // Reverses the cast in toNode: -1 goes out as 2^64 - 1 and comes back as -1. An unsigned
        // value above the signed range turns negative in the same way.
        return Property(int64_t(u));
    }
    case PLIST_UID: {
        uint64_t u = 0;
        plist_get_uid_val(node, &u);
        // Property has no kind for a UID, so it becomes a plain integer and would be written back
        // as one.
        return Property(int64_t(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Property(d);
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        return Property(s ? std::string(s, size_t(length)) : std::string());
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const auto* data = reinterpret_cast<const uint8_t*>(plist_get_data_ptr(node, &length));
        return Property(data ? Bytes(data, data + length) : Bytes());
    }
    case PLIST_DATE: return Property(PropertyDate{secondsOf(node)});
    case PLIST_ARRAY: {
        PropertyArray array;
        array.reserve(plist_array_get_size(node));
        // Indexing walks the array's list from its start each time: iterate instead.
        plist_array_iter it = nullptr;
        plist_array_new_iter(node, &it);
        for (;;) {
            plist_t element = nullptr;
            plist_array_next_item(node, it, &element);
            // A null element marks the end. The iterator is the caller's to free, on the failing
            // path as well, and one unreadable element refuses the whole array.
            if (!element) break;
            auto item = fromNode(element, depth + 1);
            if (!item) {
                std::free(it);
                return std::nullopt;
            }
            array.push_back(std::move(*item));
        }
        std::free(it);
        return Property(std::move(array));
    }
    case PLIST_DICT: {
        PropertyDict dict;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!value) {
                std::free(key);
                break;
            }
            auto item = fromNode(value, depth + 1);
            // libplist allocates the key for the caller, so it is copied and freed before the
            // check that may return early.
            std::string k = key ? key : "";
            std::free(key);
            if (!item) {
                std::free(it);
                return std::nullopt;
            }
            // If a key comes up twice, emplace keeps the first value.
            dict.emplace(std::move(k), std::move(*item));
        }
        std::free(it);
        return Property(std::move(dict));
    }
    default:
        return std::nullopt;
    }
}

}  // namespace

Bytes toBinaryPropertyList(const Property& root) {
    // Must come before toNode, which passes strings as C strings: one holding a zero character
    // would be cut short there.
    if (!writableExtent(root)) return {};
    plist_t node = toNode(root);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    // The buffer belongs to libplist, so the bytes are copied before its own function frees it.
    Bytes out(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + length);
    plist_to_bin_free(bin);
    plist_free(node);
    return out;
}

std::optional<Property> parsePropertyList(const Bytes& data, std::string& error) {
    std::optional<Property> result;
    // Also guarantees that the size fits the 32-bit cast below, as larger data is refused.
    if (propertyListExtent(data)) {
        plist_t node = nullptr;
        plist_from_memory(reinterpret_cast<const char*>(data.data()), uint32_t(data.size()), &node);
        result = fromNode(node, 0);
        if (node) plist_free(node);
    }
    // Refused bytes, a failed parse and a node of an unsupported kind all end in the same text; on
    // success `error` is left untouched.
    if (!result) error = unreadableListText;
    return result;
}

}  // namespace tb::platform
