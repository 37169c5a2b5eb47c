#pragma once
// A GTK 2 or GTK 3 interface's widget put into a GtkPlug on the host's native window,
// and its turns: what the host sent, the toolkit's events, the interface's idle
// callback and size. Serves tonebench-interface-host, which runs one interface, and
// the toolkit thread of a plug-in's own process, which runs those that need the
// plug-in's instance. GTK is loaded at run time, the version the interface was built
// for. The toolkit's thread only.
#include <chrono>
#include <string>

#include "platform/units/lv2/interface/InterfaceClient.h"

namespace tb::platform::lv2::ui {

struct Requisition {
    int width;
    int height;
};

// The few calls of GTK made here; the same in GTK 2 and 3 but for the size.
struct Gtk {
    int (*initCheck)(int*, char***);
    void* (*plugNew)(unsigned long);
    unsigned long (*plugId)(void*);
    void (*containerAdd)(void*, void*);
    void (*showAll)(void*);
    void (*destroy)(void*);
    void* (*windowOf)(void*);
    void (*showWindow)(void*);
    int (*eventsPending)();
    int (*iterate)(int);
    void (*sizeRequest)(void*, Requisition*);                   // GTK 2
    void (*preferredSize)(void*, Requisition*, Requisition*);  // GTK 3
    unsigned long (*connect)(void*, const char*, void (*)(void*, void*), void*, void*, int);
    void* (*defaultDisplay)();                                  // GDK's X11 display
    int (*getAttributes)(void*, unsigned long, void*);          // Xlib's, through GTK

    // Loads and starts the GTK that interfaces of UI class `type` need; false with
    // `error` set when it cannot. GDK_BACKEND must be x11 by then: the host's window is
    // an X11 one, whatever display GTK would pick.
    bool start(const std::string& type, std::string& error);
    Requisition size(void* widget) const;
    // Waits a moment for the host's window `window` to exist on the display: the host
    // may hand its id over before its X requests have reached the server. False when
    // it does not come.
    bool awaitWindow(unsigned long window) const;
    // Handles the events waiting, without blocking.
    void dispatch() const;
};

class GtkPlug {
public:
    // Puts the client's instantiated widget into a plug on its host's window and
    // tells the host where it is shown.
    GtkPlug(const Gtk& gtk, InterfaceClient& client);
    // Takes the plug and the widget down, unless their window took them already.
    ~GtkPlug();
    GtkPlug(const GtkPlug&) = delete;
    GtkPlug& operator=(const GtkPlug&) = delete;

    // One turn; false once the host is gone, the interface asks to be closed or its
    // window has gone.
    bool turn();

private:
    const Gtk& gtk_;
    InterfaceClient& client_;
    void* plug_;
    bool gone_ = false;
    Requisition shown_{};
    std::chrono::steady_clock::time_point nextIdle_;
};

}  // namespace tb::platform::lv2::ui
