#pragma once
// How the JACK process cycle hands what arrives on the Keys port straight to the
// engine, in the cycle it arrived in: a function pointer and its context, called on
// the audio thread. It must not allocate, lock or block.
#include <cstdint>

#include "platform/midi/Parser.h"

namespace tb::platform::midi {

struct Delivery {
    // `reference`: the connection generation the message arrived under. `sampleTime`:
    // the output's sample time of the message's frame when this same cycle renders the
    // output, or NaN when the output runs elsewhere (it plays at the next block).
    using Deliver = void (*)(void* context, const Message& message, int64_t reference,
                             double sampleTime);
    Deliver deliver = nullptr;
    void* context = nullptr;
};

}  // namespace tb::platform::midi
