#pragma once
// The memory a host and its unit helper share: one block's request (frames, time,
// clock, MIDI, effect input) and answer (status, output), the helper's published
// control values, and two futex words, one per direction, for the block's wake-ups.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "platform/units/MidiQueue.h"
#include "platform/units/Types.h"

namespace tb::platform::isolated {

// The host clock as the unit sees it during one block; flags say which query answered.
struct ClockSnapshot {
    uint32_t hasContext;
    uint32_t hasTransport;
    double tempo, numerator, beat, downbeat;
    long denominator, offsetToNextBeat;
    uint32_t transportFlags;
    double sample, cycleStart, cycleEnd;
};

struct SharedBlock {
    static constexpr uint32_t maxFrames = 4096;
    static constexpr uint32_t maxMidi = MidiQueue::capacity;
    static constexpr uint32_t maxControls = 4096;  // by port index

    alignas(64) std::atomic<uint32_t> request;  // the number of the block asked for
    alignas(64) std::atomic<uint32_t> done;     // the number of the last block rendered

    // Written by the host before it raises `request`.
    alignas(64) uint32_t frames;
    // The processor the host waits on while it does nothing else, where the helper had
    // best render the block; -1 while the host goes on with other work meanwhile.
    int32_t nearCpu;
    TimeStamp time;
    ClockSnapshot clock;
    uint32_t midiCount;
    MidiEvent midi[maxMidi];
    float input[2][maxFrames];

    // Written by the helper before it raises `done`.
    int32_t status;
    RenderFlags flags;
    float output[2][maxFrames];

    // Control values as the plug-in has them, after each block and each control call.
    std::atomic<float> controls[maxControls];
};

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<float>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// Futexes across processes (not the private kind). Either thread; a wake never blocks,
// a wait blocks until woken, the word differs from `expected`, or `timeout` (relative,
// null for none) passes.
inline void futexWake(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

inline void futexWait(std::atomic<uint32_t>& word, uint32_t expected, const timespec* timeout) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, expected, timeout, nullptr, 0);
}

// A hint to the processor inside a wait loop.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Monotonic nanoseconds; through the vDSO, so no system call on the audio path.
inline int64_t monotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace tb::platform::isolated
