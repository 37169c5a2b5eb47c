#pragma once
// Describing a format's files in a helper process (tonebench-unit-host --describe), so
// that a library that crashes or hangs while it loads takes the helper down, not the
// program: the file is named on standard error and counts as holding no plug-ins
// until it changes. One helper serves a whole scan, started at its first file.
#include <string>

#include "platform/units/formats/FileCatalog.h"

namespace tb::platform::formats {

// Describes through a helper for `format` (the helper's key of it), or with
// `inProcess` where no helper can start. The result is called on one thread at a
// time, never the audio threads; it blocks, at most `answerWithin` per file.
Describe describeInHelper(const std::string& format, Describe inProcess, int answerWithinMs = 10000);

}  // namespace tb::platform::formats
