#pragma once
// A bounded multi-producer, single-consumer queue of events (MIDI, parameter changes)
// without locks or allocation: any thread may push, the render thread pops.
#include <array>
#include <atomic>
#include <cstdint>

namespace tb::platform {

struct MidiEvent {
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    uint32_t offset = 0;
};

// A parameter change for the next render, from frame `offset` of it.
struct ParameterEvent {
    uint32_t id = 0;
    float value = 0;
    uint32_t offset = 0;
};

template <class Event, uint32_t size>
class EventQueue {
public:
    static constexpr uint32_t capacity = size;

    EventQueue() {
        for (uint32_t i = 0; i < capacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
    }

    // False when the queue is full; the event is dropped then.
    bool push(const Event& event) {
        uint64_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[pos % capacity];
            uint64_t seq = cell.sequence.load(std::memory_order_acquire);
            int64_t diff = int64_t(seq) - int64_t(pos);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    cell.event = event;
                    cell.sequence.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    bool pop(Event& event) {
        Cell& cell = cells_[head_ % capacity];
        uint64_t seq = cell.sequence.load(std::memory_order_acquire);
        if (int64_t(seq) - int64_t(head_ + 1) < 0) return false;
        event = cell.event;
        cell.sequence.store(head_ + capacity, std::memory_order_release);
        ++head_;
        return true;
    }

private:
    struct Cell {
        std::atomic<uint64_t> sequence;
        Event event;
    };
    std::array<Cell, capacity> cells_;
    alignas(64) std::atomic<uint64_t> tail_{0};
    alignas(64) uint64_t head_ = 0;
};

using MidiQueue = EventQueue<MidiEvent, 1024>;
using ParameterQueue = EventQueue<ParameterEvent, 256>;

}  // namespace tb::platform
