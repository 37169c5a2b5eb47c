#pragma once
// The fader's gain, which the engine also applies when a controller moves a fader.
#include "engine/Levels.h"

namespace tb {

using engine::faderGain;

}  // namespace tb
