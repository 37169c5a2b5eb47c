#pragma once
// JACK's shared transport: how the rack keeps in time with the other programs on the
// graph. The device backend reads the transport in its process cycle and hands the
// position to the engine through a TransportLink; the application chooses the mode
// through SharedTransport.
#include <cstdint>

#include "platform/units/Types.h"

namespace tb::platform::audio {

enum class TransportMode {
    off,     // the rack's own transport
    follow,  // JACK's transport, its tempo and bar/beat from another client
    lead,    // JACK's transport, with the rack as its timebase master
};

// JACK's transport as one cycle sees it at its first frame.
struct TransportPosition {
    bool rolling = false;
    uint64_t frame = 0;
    bool hasTempo = false;     // a timebase master gives the fields below
    double bpm = 0;
    double beat = 0;           // beats since bar 1, beat 1
    double beatPrecision = 0;  // one tick: how far `beat` may lag the true position
};

// The engine's side. Both functions run on the audio thread, inside the process cycle,
// and must not allocate, lock or block.
struct TransportLink {
    // Called once per cycle, before the cycle renders, while following or leading.
    void (*follow)(void* context, const TransportPosition& position) = nullptr;
    // The rack's tempo, which the timebase callback publishes while leading.
    double (*tempo)(void* context) = nullptr;
    void* context = nullptr;
};

class SharedTransport {
public:
    virtual ~SharedTransport() = default;
    // Every call: main thread; may block briefly on the server.
    // Hands the position to `link` from the next cycle on (off: stops, and returns once
    // no cycle can still be using the old link). Leading registers this program as the
    // timebase master. False, with the mode off, when no server answers or JACK refuses
    // the timebase.
    virtual bool share(TransportMode mode, const TransportLink& link) = 0;
    virtual void startTransport() = 0;
    virtual void stopTransport() = 0;
    virtual void locateTransport(uint64_t frame) = 0;
};

}  // namespace tb::platform::audio
