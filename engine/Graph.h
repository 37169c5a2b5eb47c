#pragma once
// The engine's state block: one fixed-layout, zero-filled allocation shared without
// locks between the main thread and the audio threads. Atomic fields cross threads
// while audio runs; plain fields are touched by one side at a time.
#include <atomic>
#include <cstdint>
#include <type_traits>

#include "platform/audio/Transport.h"
#include "platform/midi/Parser.h"
#include "platform/units/Unit.h"

namespace tb::engine {

constexpr uint32_t maxFrames = 4096;
constexpr uint32_t captureChannels = 8;
constexpr uint32_t captureFrames = 65536;  // per capture ring, a power of two
constexpr uint32_t tapFrames = 262144;     // per recording channel, a power of two
constexpr int32_t slotCount = 19;
constexpr int32_t stripCount = 5;
constexpr int32_t masterStrip = 4;
constexpr uint32_t inletSize = 1024;       // live MIDI messages in flight, a power of two
constexpr uint32_t controllerCells = 16 * 128;  // a binding per controller and channel

constexpr bool isInstrumentSlot(int32_t slot) { return slot <= 15 && slot % 4 == 0; }

struct HostClock;
class TrackThreads;
struct Graph;

// The context of a strip's effect-input callback: its effects read the strip's signal.
struct StripInput {
    Graph* graph;
    int32_t strip;
};

// The rings themselves are Graph::captureRings.
struct CaptureSection {
    int32_t map[captureChannels];
    std::atomic<uint64_t> written;
    std::atomic<uint64_t> consumed;
    std::atomic<uint32_t> dropouts;
    double phase;
    double ratio;
    double drift;
    uint32_t target;
    bool primed;
};

// The ring itself is Graph::tapRing.
struct TapSection {
    std::atomic<bool> recording;
    std::atomic<bool> overflow;
    std::atomic<uint64_t> written;
    std::atomic<uint64_t> read;
};

struct SlotCell {
    platform::Unit* unit;  // not owned
    std::atomic<bool> bypass;
    std::atomic<int32_t> status;
};

struct StripCell {
    // What the strip's units took of a block, in nanoseconds, smoothed over blocks: those
    // that render on the thread of its chain, and its runs in helpers.
    std::atomic<float> localCost;
    std::atomic<float> remoteCost;
    std::atomic<uint32_t> remoteRuns;  // the runs its chain had in the last block
    std::atomic<float> level;
    std::atomic<float> pan;
    std::atomic<float> peaks[2];
    std::atomic<bool> sequence;
    int32_t note;
};

struct TransportSection {
    double beat;
    double sample;
    double expected;
    double beatsPerSample;
    uint32_t lastFrames;
    uint32_t lastRun;
    bool runChanged;
    bool restart;
    bool moving;  // the block's transport rolls
    // Following JACK's transport: the position the device's cycle handed over for the
    // coming block, whether the last block followed it, the tempo it kept and the
    // master's beat it was told.
    platform::audio::TransportPosition position;
    bool positioned;
    bool external;
    double externalTempo;
    double reportedBeat;
};

// MIDI the audio thread hands itself (from JACK's Keys port) for the focused
// instrument: one producer, the render cycle consumes. A message carries the render
// time of its frame, or NaN to play at the next block's start.
struct InletEntry {
    platform::midi::Message message;
    int64_t reference;
    double time;
};

// The ring itself is Graph::inletRing.
struct InletSection {
    std::atomic<uint64_t> written;
    std::atomic<uint64_t> read;
    std::atomic<int64_t> generation;  // the reference messages must carry to play
    std::atomic<int32_t> focus;       // the focused track
};

// A controller's binding, rewritten by the main thread while the audio thread reads
// it: `version` is odd while a rewrite is under way, and a reader that sees it change
// takes nothing from the cell.
struct BindingCell {
    std::atomic<uint32_t> version;
    std::atomic<uint32_t> target;  // ControlKind | slot or strip << 8 | Scale << 16; 0: none
    std::atomic<uint32_t> parameter;
    std::atomic<float> minimum;
    std::atomic<float> maximum;
};

// MIDI learn's shared side; the bindings themselves are Graph::bindings.
struct LearnSection {
    std::atomic<bool> learning;     // the next controller change is to be caught
    std::atomic<uint32_t> learned;  // 0, or what was caught: 1 << 16 | its binding cell
    // What a strip's fader and mute stand at, so that moving one keeps the other.
    std::atomic<float> decibels[stripCount];
    std::atomic<bool> muted[stripCount];
    // Strip controls a controller moved, for the main thread to show: fader dB, pan,
    // mute (0 or 1) of each strip, and a bit for each one moved (strip * 3 + which).
    std::atomic<float> moved[stripCount][3];
    std::atomic<uint32_t> movedMask;
    std::atomic<uint64_t> parameterMoves;  // parameters moved by controllers, ever
};

// A fade-out asked for before a settings change falls to silence over one block; the
// output then stays silent until the next start, whose first block rises from
// silence. Other stops and starts are not faded.
struct FadeSection {
    std::atomic<bool> out;    // asked for by the main thread
    std::atomic<bool> faded;  // the falling block has been rendered
    bool in;                  // the next block rises; set only while stopped
};

// Offline, with track threads, the driver can say the next block ahead: its tracks
// then render while this block's master mixes. Render thread only.
struct AheadSection {
    uint32_t nextFrames;       // announced for the block after the coming one; 0: none
    bool rendered;             // the tracks of block `time` are rendered or under way
    bool pending;              // under way: the track threads' round is not finished
    bool settled;              // the round was waited for early: its tracks are rendered
    platform::TimeStamp time;  // of the block whose tracks the round renders
    uint32_t frames;
};

struct Graph {
    // What every block reads or writes comes first, together: a block at rest touches a
    // few cache lines of one page instead of one page per section.
    std::atomic<uint64_t> rendered;
    FadeSection fade;
    double now;  // the block the tracks render; the master's below
    uint32_t frames;
    double masterNow;
    uint32_t masterFrames;
    TransportSection transport;
    std::atomic<double> tempo;
    std::atomic<uint32_t> run;
    // Off, or JACK's transport (not the run token) moves the clock; the state block
    // starts zero-filled, which is off.
    std::atomic<platform::audio::TransportMode> jack;
    std::atomic<bool> timebase;   // the last followed block had a master's tempo
    double rate;
    HostClock* clock;        // owned by Render
    HostClock* masterClock;  // the master's block while the next block's tracks render
    TrackThreads* threads;   // owned by Render; null while the tracks render in turn
    bool offline;            // set with the output stopped
    std::atomic<int32_t> priority;  // the device thread's real-time priority, 0 for none
    // When the waits of the block being rendered on its helpers end, together (see
    // cycleDeadlineShare); 0 offline, where every run is waited for.
    int64_t cycleDeadline;
    // Whether the last block rendered its tracks on the track threads, and its runs in
    // helpers side by side (see StripChains.h).
    std::atomic<bool> tracksSideBySide;
    std::atomic<bool> runsSideBySide;
    AheadSection ahead;
    bool silent;
    CaptureSection capture;
    TapSection tap;
    InletSection inlet;
    LearnSection learn;
    SlotCell slots[slotCount];
    StripCell strips[stripCount];
    StripInput inputs[stripCount];

    float captureRings[captureChannels][captureFrames];
    float tapRing[2][tapFrames];
    InletEntry inletRing[inletSize];
    BindingCell bindings[controllerCells];
    // Each strip's signal, and the buffers units render into, one pair per strip, so
    // that the tracks' chains and the master's can render side by side.
    float work[stripCount][2][maxFrames];
    float scratch[stripCount][2][maxFrames];
    float bus[2][maxFrames];
};

static_assert(std::is_trivially_destructible_v<Graph>);
static_assert(std::atomic<platform::audio::TransportMode>::is_always_lock_free);
static_assert(std::atomic<double>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<float>::is_always_lock_free);

}  // namespace tb::engine
