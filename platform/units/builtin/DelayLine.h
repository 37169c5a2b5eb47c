#pragma once
// A circular delay line with fractional (linear-interpolated) reads, a stretch at a time.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/units/builtin/ZeroedBuffer.h"

namespace tb::platform::builtin {

class DelayLine {
public:
    // Room for `length` frames of delay; see ZeroedBuffer for `faultLater`.
    void allocate(uint32_t length, bool faultLater) {
        uint32_t size = 1;
        while (size < length + 2) size <<= 1;
        buffer_ = ZeroedBuffer(size, faultLater);
        mask_ = size - 1;
        write_ = 0;
    }
    uint32_t capacity() const { return mask_ - 1; }

    static constexpr uint32_t longestStretch = 64;

    // Where the next frames read at a fixed delay: frame i reads `delay` frames before
    // the last write ahead of it (delay >= 1 frame back is one write before the newest).
    // The positions do not depend on what is written, so a stretch's are found ahead.
    struct Reads {
        uint32_t at[longestStretch], after[longestStretch];
        float fraction[longestStretch];
    };
    // One vector pass for `count` frames, at most longestStretch. Lines of the same
    // length written alike can share it.
    void locate(float delay, Reads& reads, uint32_t count) const {
        for (uint32_t i = 0; i < count; ++i) {
            const float position = float((write_ + i) & mask_) - delay;
            const int32_t whole = floor(position);
            reads.at[i] = uint32_t(whole) & mask_;
            reads.after[i] = uint32_t(whole + 1) & mask_;
            reads.fraction[i] = position - float(whole);
        }
    }
    float read(const Reads& reads, uint32_t i) const {
        const float a = buffer_[reads.at[i]], b = buffer_[reads.after[i]];
        return a + (b - a) * reads.fraction[i];
    }
    // The write of frame i of the stretch, after its read; advance() then moves past
    // the stretch.
    void write(uint32_t i, float x) { buffer_[(write_ + i) & mask_] = x; }
    void advance(uint32_t count) { write_ = (write_ + count) & mask_; }

private:
    // std::floor for the positions a line can have, without the library call that the
    // baseline instruction set needs for it.
    static int32_t floor(float position) {
        const int32_t truncated = int32_t(position);
        return truncated - int32_t(float(truncated) > position);
    }

    ZeroedBuffer buffer_;  // seconds long: in huge pages where the system has them
    uint32_t mask_ = 0;
    uint32_t write_ = 0;
};

}  // namespace tb::platform::builtin
