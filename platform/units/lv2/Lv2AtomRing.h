#pragma once
// A single-producer, single-consumer ring of atoms addressed to ports, for messages
// between a plug-in and its own interface. Neither side allocates, locks or blocks:
// a message that does not fit is dropped.
#include <lv2/atom/atom.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tb::platform::lv2 {

class AtomRing {
public:
    explicit AtomRing(size_t capacity);

    // Producer: the whole atom (header and body), or nothing when it does not fit.
    bool push(uint32_t port, const LV2_Atom& atom);
    // Consumer: the next message into `out` (room for `capacity` bytes); one too
    // large for it is skipped. False when the ring is empty.
    bool pop(uint32_t& port, LV2_Atom* out, size_t capacity);

private:
    struct Header {
        uint32_t port;
        uint32_t bytes;  // of the atom, header included
    };
    void write(size_t at, const void* data, size_t bytes);
    void read(size_t at, void* data, size_t bytes) const;

    std::vector<uint8_t> data_;
    std::atomic<size_t> head_{0};  // written by the producer
    std::atomic<size_t> tail_{0};  // written by the consumer
};

}  // namespace tb::platform::lv2
