#include "X11Windows.h"

#include <X11/Xlib.h>

#include <initializer_list>

namespace tb::test::x11 {

namespace {

struct Connection {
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
        if (children) XFree(children);
        if (parent == Window(ancestor)) return true;
        current = parent == root ? 0 : parent;
    }
    return false;
}

bool size(uint64_t window, int& width, int& height) {
    Connection c;
    XWindowAttributes attributes;
    if (!c.display || !XGetWindowAttributes(c.display, Window(window), &attributes)) return false;
    width = attributes.width;
    height = attributes.height;
    return true;
}

void scrollAt(uint64_t window, int x, int y) {
    Connection c;
    if (!c.display) return;
    for (int type : {ButtonPress, ButtonRelease}) {
        XEvent event{};
        event.xbutton.type = type;
        event.xbutton.display = c.display;
        event.xbutton.window = Window(window);
        event.xbutton.root = DefaultRootWindow(c.display);
        event.xbutton.x = x;
        event.xbutton.y = y;
        event.xbutton.button = Button4;
        event.xbutton.same_screen = True;
        event.xbutton.state = type == ButtonRelease ? Button4Mask : 0;
        XSendEvent(c.display, Window(window), True, ButtonPressMask | ButtonReleaseMask, &event);
    }
    XSync(c.display, False);
}

}  // namespace tb::test::x11
