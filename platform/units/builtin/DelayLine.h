#pragma once
// A circular delay line with fractional (linear-interpolated) reads.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tb::platform::builtin {

class DelayLine {
public:
    // Room for `length` frames of delay.
    void allocate(uint32_t length) {
        uint32_t size = 1;
        while (size < length + 2) size <<= 1;
        buffer_.assign(size, 0.0f);
        mask_ = size - 1;
        write_ = 0;
    }
    void clear() { std::fill(buffer_.begin(), buffer_.end(), 0.0f); }
    uint32_t capacity() const { return mask_ - 1; }

    void push(float x) {
        buffer_[write_] = x;
        write_ = (write_ + 1) & mask_;
    }
    // The sample written `delay` frames before the last push (delay >= 1 frame back
    // means one push earlier than the newest).
    float read(float delay) const {
        float position = float(write_) - delay;
        int32_t whole = int32_t(std::floor(position));
        float fraction = position - float(whole);
        float a = buffer_[uint32_t(whole) & mask_];
        float b = buffer_[uint32_t(whole + 1) & mask_];
        return a + (b - a) * fraction;
    }
    // Integer read, for fixed delays.
    float tap(uint32_t delay) const { return buffer_[(write_ - delay) & mask_]; }

private:
    std::vector<float> buffer_;
    uint32_t mask_ = 0;
    uint32_t write_ = 0;
};

}  // namespace tb::platform::builtin
