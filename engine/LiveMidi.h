#pragma once
// The render cycle's side of the live MIDI inlet.
#include "engine/Graph.h"

namespace tb::engine {

// Hands the inlet's messages due in the block [t, t + n) to the focused track's
// instrument at their own frames, bound controller changes to their controls instead;
// messages of an earlier connection, or for a track without a working instrument, are
// dropped. Audio thread.
void deliverLiveMidi(Graph& g, double t, uint32_t n);

}  // namespace tb::engine
