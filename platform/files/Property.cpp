#include "platform/files/Property.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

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
                double whole = std::floor(v.secondsSince2001);
                return plist_new_date(int32_t(whole),
                                      int32_t(std::lround((v.secondsSince2001 - whole) * 1e6)));
            } else if constexpr (std::is_same_v<T, PropertyArray>) {
                plist_t a = plist_new_array();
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

std::optional<Property> fromNode(plist_t node, int depth) {
    if (!node || depth > 512) return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Property(bool(b));
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        return Property(int64_t(u));
    }
    case PLIST_UID: {
        uint64_t u = 0;
        plist_get_uid_val(node, &u);
        return Property(int64_t(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Property(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        std::string text = s ? s : "";
        std::free(s);
        return Property(std::move(text));
    }
    case PLIST_DATA: {
        char* data = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &data, &length);
        Bytes bytes(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + length);
        std::free(data);
        return Property(std::move(bytes));
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        return Property(PropertyDate{sec + usec / 1e6});
    }
    case PLIST_ARRAY: {
        PropertyArray array;
        uint32_t n = plist_array_get_size(node);
        array.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            auto item = fromNode(plist_array_get_item(node, i), depth + 1);
            if (!item) return std::nullopt;
            array.push_back(std::move(*item));
        }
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
            std::string k = key ? key : "";
            std::free(key);
            if (!item) {
                std::free(it);
                return std::nullopt;
            }
            dict.emplace(std::move(k), std::move(*item));
        }
        std::free(it);
        return Property(std::move(dict));
    }
    default:
        return std::nullopt;
    }
}

uint64_t bigEndian(const uint8_t* p, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// libplist aborts on a binary string or key holding a zero character; such a list is
// refused before it gets there. False also for a list whose tables do not fit.
bool binaryStringsHaveNoZeros(const Bytes& data) {
    constexpr size_t header = 8, trailer = 32;
    if (data.size() < header + trailer) return false;
    const uint8_t* t = data.data() + data.size() - trailer;
    const size_t offsetSize = t[6];
    const uint64_t count = bigEndian(t + 8, 8);
    const uint64_t table = bigEndian(t + 24, 8);
    const size_t end = data.size() - trailer;
    if (offsetSize < 1 || offsetSize > 8 || table > end || count > (end - table) / offsetSize)
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = bigEndian(data.data() + table + i * offsetSize, offsetSize);
        if (at >= end) return false;
        const uint8_t marker = data[at];
        const uint8_t kind = marker >> 4;
        if (kind != 0x5 && kind != 0x6) continue;  // ASCII and UTF-16 strings
        uint64_t length = marker & 0xf;
        uint64_t start = at + 1;
        if (length == 0xf) {
            if (start >= end || (data[start] >> 4) != 0x1) return false;
            const size_t bytes = size_t(1) << (data[start] & 0xf);
            if (bytes > 8 || start + 1 + bytes > end) return false;
            length = bigEndian(data.data() + start + 1, bytes);
            start += 1 + bytes;
        }
        const uint64_t width = kind == 0x6 ? 2 : 1;
        if (length > (end - start) / width) return false;
        for (uint64_t c = 0; c < length; ++c) {
            const uint8_t* unit = data.data() + start + c * width;
            if (unit[0] == 0 && (width == 1 || unit[1] == 0)) return false;
        }
    }
    return true;
}

}  // namespace

Bytes toBinaryPropertyList(const Property& root) {
    plist_t node = toNode(root);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    Bytes out(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + length);
    plist_to_bin_free(bin);
    plist_free(node);
    return out;
}

std::optional<Property> parsePropertyList(const Bytes& data, std::string& error) {
    if (data.empty() || data.size() > UINT32_MAX) {
        error = "The data couldn't be read because it isn't in the correct format.";
        return std::nullopt;
    }
    static constexpr char binaryMagic[] = "bplist00";
    const bool binary = data.size() >= 8 && std::equal(binaryMagic, binaryMagic + 8, data.begin());
    if (binary && !binaryStringsHaveNoZeros(data)) {
        error = "The data couldn't be read because it isn't in the correct format.";
        return std::nullopt;
    }
    plist_t node = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(data.data()), uint32_t(data.size()), &node);
    auto result = fromNode(node, 0);
    if (node) plist_free(node);
    if (!result) error = "The data couldn't be read because it isn't in the correct format.";
    return result;
}

}  // namespace tb::platform
