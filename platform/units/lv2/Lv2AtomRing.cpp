/*
 * Carries atoms as byte records, each a header followed by the whole atom. push() copies a record
 * in and then publishes it through head_; pop() copies one out and then frees its bytes through
 * tail_. Both count bytes and become buffer positions only when copying, so equal counters mean
 * empty, not full.
 */
#include "platform/units/lv2/Lv2AtomRing.h"

#include <algorithm>
#include <cstring>

namespace tb::platform::lv2 {

AtomRing::AtomRing(size_t capacity) : data_(capacity) {}

void AtomRing::write(size_t at, const void* data, size_t bytes) {
    size_t start = at % data_.size();
    // A copy that passes the end goes on at the front: with 16 bytes of data_, 8 bytes at 28 start
    // at 12, 4 go there and 4 to index 0.
    size_t first = std::min(bytes, data_.size() - start);
    std::memcpy(data_.data() + start, data, first);
    std::memcpy(data_.data(), static_cast<const uint8_t*>(data) + first, bytes - first);
}

void AtomRing::read(size_t at, void* data, size_t bytes) const {
    size_t start = at % data_.size();
    size_t first = std::min(bytes, data_.size() - start);
    std::memcpy(data, data_.data() + start, first);
    std::memcpy(static_cast<uint8_t*>(data) + first, data_.data(), bytes - first);
}

bool AtomRing::push(uint32_t port, const LV2_Atom& atom) {
    Header header{port, uint32_t(sizeof(LV2_Atom) + atom.size)};
    size_t head = head_.load(std::memory_order_relaxed);
    // The acquire pairs with the release in pop(), so the bytes counted as free have already been
    // copied out.
    size_t used = head - tail_.load(std::memory_order_acquire);
    if (sizeof(Header) + header.bytes > data_.size() - used) return false;
    write(head, &header, sizeof(Header));
    write(head + sizeof(Header), &atom, header.bytes);
    head_.store(head + sizeof(Header) + header.bytes, std::memory_order_release);
    return true;
}

bool AtomRing::pop(uint32_t& port, LV2_Atom* out, size_t capacity) {
    size_t tail = tail_.load(std::memory_order_relaxed);
    while (tail != head_.load(std::memory_order_acquire)) {
        Header header;
        read(tail, &header, sizeof(Header));
        size_t next = tail + sizeof(Header) + header.bytes;
        bool fits = header.bytes <= capacity;
        if (fits) read(tail + sizeof(Header), out, header.bytes);
        // Released only after the copy, since push() may then overwrite the record. One that does
        // not fit is freed too, and the loop tries the next.
        tail_.store(next, std::memory_order_release);
        tail = next;
        if (fits) {
            port = header.port;
            return true;
        }
    }
    return false;
}

}  // namespace tb::platform::lv2
