/*
 * Asks the X server about windows and sends them synthetic mouse input. Each public call opens its
 * own connection and closes it on return, so no state is kept between calls. Wheel and drag first
 * go down to the innermost window under the point, then send their events there and wait for the
 * server with XSync.
 */
#include "X11Windows.h"

#include <X11/Xlib.h>

#include <initializer_list>

namespace tb::test::x11 {

namespace {

struct Connection {
    // A null name takes the display from the environment. The result is null when no server
    // answers, which callers check before use.
    Display* display = XOpenDisplay(nullptr);
    ~Connection() {
        if (display) XCloseDisplay(display);
    }
};

}  // namespace

bool isInside(uint64_t window, uint64_t ancestor) {
    Connection c;
    if (!c.display) return false;
    Window current = Window(window);
    while (current) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(c.display, current, &root, &parent, &children, &count)) return false;
        // Xlib allocates the child list even though only the parent is wanted here.
        if (children) XFree(children);
        // Tested before the root check, so the root itself counts as an ancestor. A window is not
        // inside itself, as the comparison starts at its parent.
        if (parent == Window(ancestor)) return true;
        current = parent == root ? 0 : parent;
    }
    return false;
}

// Width and height are written only on success.
bool size(uint64_t window, int& width, int& height) {
    Connection c;
    XWindowAttributes attributes;
    if (!c.display || !XGetWindowAttributes(c.display, Window(window), &attributes)) return false;
    width = attributes.width;
    height = attributes.height;
    return true;
}

namespace {

// The innermost window at (x, y) of `window`, with the point in its coordinates, as
// the server would pick it for real input.
Window innermost(Display* display, Window window, int& x, int& y) {
    for (;;) {
        Window child = 0;
        int childX = 0, childY = 0;
        // Translating from the window to itself leaves the point alone; the call is made for the
        // child it reports.
        if (!XTranslateCoordinates(display, window, window, x, y, &childX, &childY, &child) || !child) return window;
        Window below = 0;
        XTranslateCoordinates(display, window, child, x, y, &childX, &childY, &below);
        window = child;
        x = childX;
        y = childY;
    }
}

void button(Display* display, Window window, int type, unsigned number, int x, int y) {
    XEvent event{};
    event.xbutton.type = type;
    event.xbutton.display = display;
    event.xbutton.window = window;
    event.xbutton.root = DefaultRootWindow(display);
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.button = number;
    event.xbutton.same_screen = True;
    // The state tells which buttons were down just before the event: none for a press, the button
    // itself for a release. Button 4 shifts Button1Mask by 3, giving Button4Mask.
    event.xbutton.state = type == ButtonRelease ? (Button1Mask << (number - 1)) : 0;
    XSendEvent(display, window, True, ButtonPressMask | ButtonReleaseMask, &event);
}

}  // namespace

void scrollAt(uint64_t window, int x, int y) {
    Connection c;
    if (!c.display) return;
    // x and y are passed by reference and come back in the target's coordinates.
    Window target = innermost(c.display, Window(window), x, y);
    for (int type : {ButtonPress, ButtonRelease}) button(c.display, target, type, Button4, x, y);
    XSync(c.display, False);
}

void dragAt(uint64_t window, int x, int y, int dy) {
    Connection c;
    if (!c.display) return;
    Window target = innermost(c.display, Window(window), x, y);
    button(c.display, target, ButtonPress, Button1, x, y);
    for (int step = 1; step <= 4; ++step) {
        XEvent event{};
        event.xmotion.type = MotionNotify;
        event.xmotion.display = c.display;
        event.xmotion.window = target;
        event.xmotion.root = DefaultRootWindow(c.display);
        event.xmotion.x = x;
        // Multiplying before dividing keeps small moves: a dy of 10 gives 2, 5, 7 and 10, ending
        // exactly on the release point.
        event.xmotion.y = y + dy * step / 4;
        event.xmotion.state = Button1Mask;
        event.xmotion.same_screen = True;
        XSendEvent(c.display, target, True, PointerMotionMask | ButtonMotionMask, &event);
    }
    button(c.display, target, ButtonRelease, Button1, x, y + dy);
    XSync(c.display, False);
}

}  // namespace tb::test::x11
