// The reader side of the recording ring, driven by the recorder's worker queue.
#include <algorithm>
#include <cstring>

#include "engine/Render.h"

namespace tb::engine {

bool Render::recording() const { return graph_->tap.recording.load(); }
bool Render::overflow() const { return graph_->tap.overflow.load(); }

void Render::setRecording(bool on) {
    TapSection& tap = graph_->tap;
    if (on) {
        tap.read.store(tap.written.load());  // discard what an earlier take left behind
        tap.overflow.store(false);
    }
    tap.recording.store(on);
}

// Copies up to `count` frames and returns how many, 0 when the ring is empty. The counters only
// grow; masking gives the place in the ring.
uint32_t Render::drain(float* left, float* right, uint32_t count) {
    TapSection& tap = graph_->tap;
    const uint64_t r = tap.read.load();
    const uint64_t w = tap.written.load();
    const uint32_t n = uint32_t(std::min<uint64_t>(w - r, count));
    if (n == 0) return 0;
    const uint32_t start = uint32_t(r & (tapFrames - 1));
    // A span crossing the ring's end is copied in two parts: 400 frames from index 262000 are 144
    // up to the end and 256 from the start.
    const uint32_t first = std::min(n, tapFrames - start);
    float* out[2] = {left, right};
    for (int c = 0; c < 2; ++c) {
        std::memcpy(out[c], &graph_->tapRing[c][start], first * sizeof(float));
        std::memcpy(out[c] + first, &graph_->tapRing[c][0], (n - first) * sizeof(float));
    }
    // Advanced only after both copies, so the frames count as unread while they are being copied.
    tap.read.store(r + n);
    return n;
}

}  // namespace tb::engine
