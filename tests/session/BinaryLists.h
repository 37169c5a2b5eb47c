#pragma once
// Binary property lists built object by object, in shapes no writer makes: objects
// referred to many times, nesting, cycles. Each add returns the object's index.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/Property.h"

namespace tb::test {

class BinaryList {
public:
    using Refs = std::vector<uint64_t>;

    uint64_t boolean() { return add({0x09}); }
    uint64_t string(const std::string& s) { return add(withHead(0x5, s.size(), {s.begin(), s.end()})); }
    uint64_t data(size_t size) { return add(withHead(0x4, size, platform::Bytes(size, 7))); }
    uint64_t array(const Refs& items) { return add(withHead(0xa, items.size(), refs(items))); }
    uint64_t dict(const Refs& keys, const Refs& values) {
        platform::Bytes both = refs(keys);
        const platform::Bytes second = refs(values);
        both.insert(both.end(), second.begin(), second.end());
        return add(withHead(0xd, keys.size(), both));
    }
    // An object added before the objects it refers to exist, e.g. for a cycle.
    uint64_t reserve() { return add({}); }
    void setArray(uint64_t index, const Refs& items) { objects_[index] = withHead(0xa, items.size(), refs(items)); }

    // The list with `top` as its top object; `count` claims more objects than there are
    // when given, each of the extra ones the same as the last.
    platform::Bytes bytes(uint64_t top, uint64_t count = 0) const {
        platform::Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
        std::vector<uint64_t> offsets;
        for (const auto& o : objects_) {
            offsets.push_back(out.size());
            out.insert(out.end(), o.begin(), o.end());
        }
        offsets.resize(std::max<size_t>(count, offsets.size()), offsets.back());
        const uint64_t table = out.size();
        for (uint64_t o : offsets) put(out, o, 8);
        out.insert(out.end(), 6, 0);
        out.insert(out.end(), {8, refSize});
        put(out, offsets.size(), 8);
        put(out, top, 8);
        put(out, table, 8);
        return out;
    }

private:
    static constexpr uint8_t refSize = 4;

    static void put(platform::Bytes& out, uint64_t v, int bytes) {
        for (int b = bytes - 1; b >= 0; --b) out.push_back(uint8_t(v >> (8 * b)));
    }
    static platform::Bytes refs(const Refs& items) {
        platform::Bytes out;
        for (uint64_t r : items) put(out, r, refSize);
        return out;
    }
    // A marker with the length in its low nibble, or in an 8-byte integer after it.
    static platform::Bytes withHead(uint8_t kind, uint64_t length, const platform::Bytes& content) {
        platform::Bytes out;
        if (length < 15) out.push_back(uint8_t(kind << 4 | length));
        else {
            out.insert(out.end(), {uint8_t(kind << 4 | 0xf), 0x13});
            put(out, length, 8);
        }
        out.insert(out.end(), content.begin(), content.end());
        return out;
    }
    uint64_t add(platform::Bytes object) {
        objects_.push_back(std::move(object));
        return objects_.size() - 1;
    }

    std::vector<platform::Bytes> objects_;
};

// Containers that each hold the next one `twice` times, `depth` deep, above `bottom`:
// (twice ^ depth) references to `bottom`, in a few hundred bytes.
inline uint64_t doubling(BinaryList& list, uint64_t bottom, int depth, bool dictionaries = false) {
    uint64_t next = bottom;
    const BinaryList::Refs keys = dictionaries ? BinaryList::Refs{list.string("a"), list.string("b")} : BinaryList::Refs{};
    for (int level = 0; level < depth; ++level)
        next = dictionaries ? list.dict(keys, {next, next}) : list.array({next, next});
    return next;
}

// A state dictionary {"k": value}.
inline platform::Bytes stateHolding(BinaryList& list, uint64_t value) {
    return list.bytes(list.dict({list.string("k")}, {value}));
}

}  // namespace tb::test
