#include "platform/files/Property.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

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

// Deeper than any plug-in's state; libplist recurses once per level and would run out
// of stack on a list nested millions deep.
constexpr int maximumNesting = 512;

// The object table of a binary property list, checked to lie inside the data.
struct BinaryList {
    const Bytes& data;
    size_t offsetSize = 0, refSize = 0, end = 0;
    uint64_t count = 0, top = 0, table = 0;

    bool read() {
        constexpr size_t header = 8, trailer = 32;
        if (data.size() < header + trailer) return false;
        const uint8_t* t = data.data() + data.size() - trailer;
        offsetSize = t[6];
        refSize = t[7];
        count = bigEndian(t + 8, 8);
        top = bigEndian(t + 16, 8);
        table = bigEndian(t + 24, 8);
        end = data.size() - trailer;
        return offsetSize >= 1 && offsetSize <= 8 && refSize >= 1 && refSize <= 8 && table <= end &&
               count <= (end - table) / offsetSize && top < count;
    }
    std::optional<uint64_t> offset(uint64_t object) const {
        const uint64_t at = bigEndian(data.data() + table + object * offsetSize, offsetSize);
        if (at >= end) return std::nullopt;
        return at;
    }
    // An object's kind (high nibble), its length and where its content starts.
    struct Object {
        uint8_t kind;
        uint64_t length, start;
    };
    std::optional<Object> object(uint64_t index) const {
        const auto at = offset(index);
        if (!at) return std::nullopt;
        const uint8_t marker = data[*at];
        Object o{uint8_t(marker >> 4), uint64_t(marker & 0xf), *at + 1};
        if (o.length == 0xf && (o.kind == 0x4 || o.kind == 0x5 || o.kind == 0x6 || o.kind == 0xa ||
                                o.kind == 0xc || o.kind == 0xd)) {
            if (o.start >= end || (data[o.start] >> 4) != 0x1) return std::nullopt;
            const size_t bytes = size_t(1) << (data[o.start] & 0xf);
            if (bytes > 8 || o.start + 1 + bytes > end) return std::nullopt;
            o.length = bigEndian(data.data() + o.start + 1, bytes);
            o.start += 1 + bytes;
        }
        return o;
    }
    // The objects an array, set or dictionary refers to (a dictionary: keys, then values).
    std::optional<std::vector<uint64_t>> children(const Object& o) const {
        if (o.kind != 0xa && o.kind != 0xc && o.kind != 0xd) return std::vector<uint64_t>{};
        const uint64_t refs = o.kind == 0xd ? 2 * o.length : o.length;
        if (o.length > end || refs > (end - o.start) / refSize) return std::nullopt;
        std::vector<uint64_t> out;
        out.reserve(size_t(refs));
        for (uint64_t r = 0; r < refs; ++r) {
            const uint64_t child = bigEndian(data.data() + o.start + r * refSize, refSize);
            if (child >= count) return std::nullopt;
            out.push_back(child);
        }
        return out;
    }
};

// libplist aborts on a string or key holding a zero character.
bool stringsHaveNoZeros(const BinaryList& list) {
    for (uint64_t i = 0; i < list.count; ++i) {
        const auto o = list.object(i);
        if (!o) return false;
        if (o->kind != 0x5 && o->kind != 0x6) continue;  // ASCII and UTF-16 strings
        const uint64_t width = o->kind == 0x6 ? 2 : 1;
        if (o->length > (list.end - o->start) / width) return false;
        for (uint64_t c = 0; c < o->length; ++c) {
            const uint8_t* unit = list.data.data() + o->start + c * width;
            if (unit[0] == 0 && (width == 1 || unit[1] == 0)) return false;
        }
    }
    return true;
}

// The longest chain of containers from the top object, without recursion; a cycle
// counts as too deep.
bool nestingFits(const BinaryList& list) {
    enum : uint8_t { unseen, open, done };
    std::vector<uint8_t> mark(size_t(list.count), unseen);
    std::vector<int> depth(size_t(list.count), 0);
    struct Frame {
        uint64_t index;
        std::vector<uint64_t> children;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](uint64_t index) {
        const auto o = list.object(index);
        auto children = o ? list.children(*o) : std::nullopt;
        if (!children) return false;
        mark[size_t(index)] = open;
        stack.push_back({index, std::move(*children)});
        return stack.size() <= size_t(maximumNesting);
    };
    if (!enter(list.top)) return false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next < frame.children.size()) {
            const uint64_t child = frame.children[frame.next++];
            if (mark[size_t(child)] == open) return false;
            if (mark[size_t(child)] == unseen && !enter(child)) return false;
            continue;
        }
        int deepest = 0;
        for (uint64_t child : frame.children) deepest = std::max(deepest, depth[size_t(child)]);
        depth[size_t(frame.index)] = deepest + 1;
        if (depth[size_t(frame.index)] > maximumNesting) return false;
        mark[size_t(frame.index)] = done;
        stack.pop_back();
    }
    return true;
}

// The nesting of arrays and dictionaries in an XML list, counted on its tags.
bool xmlNestingFits(const Bytes& data) {
    int depth = 0;
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    for (size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        const std::string_view tag = text.substr(at + 1, 6);
        const bool closing = tag.starts_with('/');
        const std::string_view name = closing ? tag.substr(1) : tag;
        if (!name.starts_with("array") && !name.starts_with("dict")) continue;
        const size_t close = text.find('>', at);
        if (close != std::string_view::npos && text[close - 1] == '/') continue;  // <array/>
        depth += closing ? -1 : 1;
        if (depth > maximumNesting) return false;
    }
    return true;
}

// What libplist cannot be trusted with: zeros in binary strings and deep nesting.
bool safeForLibplist(const Bytes& data) {
    static constexpr char binaryMagic[] = "bplist00";
    if (data.size() < 8 || !std::equal(binaryMagic, binaryMagic + 8, data.begin())) return xmlNestingFits(data);
    BinaryList list{data};
    return list.read() && stringsHaveNoZeros(list) && nestingFits(list);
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
    if (!safeForLibplist(data)) {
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
