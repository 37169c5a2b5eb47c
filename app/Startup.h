#pragma once
// Program start: the two background scans, the engine, the application object.
#include <cstdlib>
#include <memory>

#include "app/Mixer.h"
#include "engine/Render.h"

namespace tb {

// Starts the scans, creates the engine and the Mixer, and arranges for the Mixer to
// finish launching once the event loop runs. When the engine cannot be created it
// shows the alert "Insufficient memory for the audio mixer" and gives nothing: the
// program then ends with status 1. A QApplication must exist.
std::unique_ptr<Mixer> start(platform::Instant started, Host host,
                             engine::Render::Allocator allocate = &std::calloc);

}  // namespace tb
