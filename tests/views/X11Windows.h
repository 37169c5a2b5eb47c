#pragma once
// What the interface tests ask of the X server, kept apart from Qt's headers (Xlib's
// macros clash with them).
#include <cstdint>

namespace tb::test::x11 {

// Whether `window` lies inside `ancestor` in the window tree.
bool isInside(uint64_t window, uint64_t ancestor);
bool size(uint64_t window, int& width, int& height);
// A turn of the mouse wheel at (x, y) inside `window`, given to the innermost window
// there.
void scrollAt(uint64_t window, int x, int y);
// A press of the left button at (x, y), a move by `dy` and a release, the same way.
void dragAt(uint64_t window, int x, int y, int dy);

}  // namespace tb::test::x11
