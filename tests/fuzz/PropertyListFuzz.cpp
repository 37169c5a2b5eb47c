// Property lists from hostile bytes, the reader alone: reading never crashes, what
// libplist builds for a list the bounds let through stays within them, and what is
// read is written so that it reads back the same, or not at all.
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/files/Property.h"

using namespace tb::platform;

namespace {

// Lists that expand a long way within the bounds are left to the tests: reading one
// takes long, and what could go wrong with it shows at smaller sizes too.
constexpr PropertyExtent fuzzed{1 << 16, 4 << 20};

// libplist's own tree, measured without recursion: its nodes (keys among them), the
// bytes of its strings, keys and data, and the deepest nesting of its containers.
void checkWithin(plist_t root, const PropertyExtent& extent) {
    struct Open {
        plist_t node;
        int depth;
    };
    std::vector<Open> open{{root, 1}};
    PropertyExtent found;
    const auto count = [&](uint64_t bytes) {
        found.objects += 1;
        found.bytes += bytes;
        if (found.objects > extent.objects || found.bytes > extent.bytes) std::abort();
    };
    while (!open.empty()) {
        const Open at = open.back();
        open.pop_back();
        uint64_t length = 0;
        switch (plist_get_node_type(at.node)) {
        case PLIST_STRING: plist_get_string_ptr(at.node, &length); break;
        case PLIST_DATA: plist_get_data_ptr(at.node, &length); break;
        default: break;
        }
        count(length);
        const bool container = plist_get_node_type(at.node) == PLIST_ARRAY || plist_get_node_type(at.node) == PLIST_DICT;
        if (container && at.depth > maximumNesting) std::abort();
        if (plist_get_node_type(at.node) == PLIST_ARRAY) {
            plist_array_iter it = nullptr;
            plist_array_new_iter(at.node, &it);
            for (plist_t item = nullptr;;) {
                plist_array_next_item(at.node, it, &item);
                if (!item) break;
                open.push_back({item, at.depth + 1});
            }
            std::free(it);
        } else if (plist_get_node_type(at.node) == PLIST_DICT) {
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(at.node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(at.node, it, &key, &value);
                if (!value) {
                    std::free(key);
                    break;
                }
                count(std::strlen(key));
                std::free(key);
                open.push_back({value, at.depth + 1});
            }
            std::free(it);
        }
    }
}

// Equal trees, numbers compared by their bits (so that NaN equals itself).
bool same(const Property& a, const Property& b) {
    if (a.value.index() != b.value.index()) return false;
    const auto bits = [](double d) {
        uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        return u;
    };
    if (const auto* d = a.get<double>()) return bits(*d) == bits(*b.get<double>());
    if (const auto* d = a.get<PropertyDate>()) return bits(d->secondsSince2001) == bits(b.get<PropertyDate>()->secondsSince2001);
    if (const auto* array = a.get<PropertyArray>()) {
        const auto& other = *b.get<PropertyArray>();
        if (array->size() != other.size()) return false;
        for (size_t i = 0; i < array->size(); ++i)
            if (!same((*array)[i], other[i])) return false;
        return true;
    }
    if (const auto* dict = a.get<PropertyDict>()) {
        const auto& other = *b.get<PropertyDict>();
        if (dict->size() != other.size()) return false;
        for (auto i = dict->begin(), j = other.begin(); i != dict->end(); ++i, ++j)
            if (i->first != j->first || !same(i->second, j->second)) return false;
        return true;
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes list(data, data + size);
    const auto extent = propertyListExtent(list);
    std::string error;
    if (!extent) {
        if (parsePropertyList(list, error)) std::abort();
        return 0;
    }
    if (extent->objects > fuzzed.objects || extent->bytes > fuzzed.bytes) return 0;

    plist_t node = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(data), uint32_t(size), &node);
    if (node) {
        checkWithin(node, *extent);
        plist_free(node);
    }

    const auto read = parsePropertyList(list, error);
    if (!read) return 0;
    // Text that is not UTF-8 or holds a zero character, or a date out of range, is not
    // written. Once written, a date has whole microseconds, and keeps them.
    const Bytes written = toBinaryPropertyList(*read);
    if (written.empty()) return 0;
    const auto again = parsePropertyList(written, error);
    if (!again) std::abort();
    const auto third = parsePropertyList(toBinaryPropertyList(*again), error);
    if (!third || !same(*again, *third)) std::abort();
    return 0;
}
