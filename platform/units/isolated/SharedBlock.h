#pragma once
// The memory a host and its unit helper share: one block's request (frames, time,
// clock, the run of members to render, their MIDI, the run's input) and answer (each
// member's status, the run's output), every member's published control values, and
// two futex words, one per direction, for the block's wake-ups.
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

// The host clock as the units see it during one block; flags say which query answered.
struct ClockSnapshot {
    uint32_t hasContext;
    uint32_t hasTransport;
    double tempo, numerator, beat, downbeat;
    long denominator, offsetToNextBeat;
    uint32_t transportFlags;
    double sample, cycleStart, cycleEnd;
};

constexpr uint32_t maxFrames = 4096;
constexpr uint32_t maxMidi = MidiQueue::capacity;
constexpr uint32_t maxParameterEvents = ParameterQueue::capacity;
constexpr uint32_t maxControls = 4096;  // by parameter id
// Units one helper holds at once: a strip's four, the four a restore loads beside
// them, and room for slots replaced while their old units are still going.
constexpr uint32_t maxMembers = 16;
constexpr uint32_t maxRun = 8;

// One unit's place in the helper.
struct MemberSection {
    // Written by the host for a block that renders the member.
    uint32_t midiCount;
    MidiEvent midi[maxMidi];
    uint32_t parameterCount;
    ParameterEvent parameterEvents[maxParameterEvents];
    // The unit's parameter values, after each block it renders and each control call.
    std::atomic<float> controls[maxControls];
    // Raised by the helper after a block the member renders, taken by the host: what
    // its plug-in asked of the host (hostRequest bits).
    std::atomic<uint32_t> hostRequests;
};

struct RunEntry {
    uint32_t member;    // written by the host
    int32_t status;     // written by the helper: the member's own render status
};

struct SharedBlock {
    alignas(64) std::atomic<uint32_t> request;  // the number of the block asked for
    alignas(64) std::atomic<uint32_t> done;     // the number of the last block rendered
    // Set by the host before it sleeps on `done`: only then does the helper wake it,
    // and a run the host is not waiting for yet costs no system call.
    std::atomic<uint32_t> hostAsleep;
    // The run entry the helper is rendering, -1 between members: who was at work when
    // the helper failed or missed the block.
    alignas(64) std::atomic<int32_t> running;
    // The member whose own thread does a job for it (an LV2 worker's), -1 for none:
    // who is to blame when the helper dies outside a render.
    std::atomic<int32_t> working;
    // The member whose code the helper crashed in, as its last act says; -1 for none.
    std::atomic<int32_t> crashed;
    // The helper's render thread, as it says before its hello.
    std::atomic<int32_t> renderThread;

    // Written by the host before it raises `request`.
    alignas(64) uint32_t frames;
    // The processor the host waits on while it does nothing else, where the helper had
    // best render the block; -1 while the host goes on with other work meanwhile.
    int32_t nearCpu;
    int32_t hostPriority;  // the host's real-time priority, 0 for none
    // Raised each time the host moved or lowered the render thread itself, which it
    // may do while the helper renders.
    std::atomic<uint32_t> moves;
    TimeStamp time;
    ClockSnapshot clock;
    uint32_t runLength;
    RunEntry run[maxRun];
    float input[2][maxFrames];  // the first member's input

    // Written by the helper before it raises `done`.
    RenderFlags flags;  // outputIsSilence when the run ended in silence
    int64_t renderNanoseconds;  // how long the run took
    float output[2][maxFrames];

    MemberSection members[maxMembers];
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
