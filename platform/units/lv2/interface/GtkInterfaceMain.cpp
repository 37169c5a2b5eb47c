// tonebench-interface-host: shows one plug-in's GTK 2 or GTK 3 interface inside a
// window of the host's, in a process of its own, so that the toolkit never meets
// another one, nor the host's own.
//
// File descriptor 3 is the connection to the host; the arguments are what
// beginInterfaceProcess() reads. GTK is loaded at run time, the version the interface was
// built for, and the widget put into a GtkPlug on the host's window. The process
// quits when the connection closes, when the interface asks to be closed or its
// window goes, and dies with the host.
#include <dlfcn.h>
#include <lv2/ui/ui.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/units/lv2/interface/InterfaceClient.h"

namespace {

using namespace tb::platform::lv2::ui;

struct Requisition {
    int width;
    int height;
};

// The few calls of GTK this program makes; the same in GTK 2 and 3 but for the size.
struct Gtk {
    int (*initCheck)(int*, char***);
    void* (*plugNew)(unsigned long);
    unsigned long (*plugId)(void*);
    void (*containerAdd)(void*, void*);
    void (*showAll)(void*);
    void* (*windowOf)(void*);
    void (*showWindow)(void*);
    int (*eventsPending)();
    int (*iterate)(int);
    void (*sizeRequest)(void*, Requisition*);                   // GTK 2
    void (*preferredSize)(void*, Requisition*, Requisition*);  // GTK 3
    unsigned long (*connect)(void*, const char*, void (*)(void*, void*), void*, void*, int);

    bool load(const std::string& type) {
        const char* library = type == LV2_UI__Gtk3UI ? "libgtk-3.so.0" : "libgtk-x11-2.0.so.0";
        void* gtk = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
        if (!gtk) return false;
        auto find = [gtk](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(gtk, name));
            return function != nullptr;
        };
        find(sizeRequest, "gtk_widget_size_request");
        find(preferredSize, "gtk_widget_get_preferred_size");
        return find(initCheck, "gtk_init_check") && find(plugNew, "gtk_plug_new") && find(plugId, "gtk_plug_get_id") &&
               find(containerAdd, "gtk_container_add") && find(showAll, "gtk_widget_show_all") &&
               find(windowOf, "gtk_widget_get_window") && find(showWindow, "gdk_window_show") &&
               find(eventsPending, "gtk_events_pending") && find(iterate, "gtk_main_iteration_do") &&
               find(connect, "g_signal_connect_data") && (sizeRequest || preferredSize);
    }

    Requisition size(void* widget) const {
        Requisition natural{0, 0};
        if (preferredSize) preferredSize(widget, nullptr, &natural);
        else sizeRequest(widget, &natural);
        return natural;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::optional<Arguments> arguments = beginInterfaceProcess(argc, argv);
    if (!arguments) return 2;
    InterfaceClient client(hostSocket, std::move(*arguments));

    // The host's window is an X11 one, whatever display GTK would pick.
    setenv("GDK_BACKEND", "x11", 1);
    Gtk gtk{};
    if (!gtk.load(client.arguments().type)) {
        client.fail("GTK is not installed");
        return 1;
    }
    if (!gtk.initCheck(nullptr, nullptr)) {
        client.fail("GTK cannot open the display");
        return 1;
    }
    std::string error;
    if (!client.instantiate(error)) {
        client.fail(error);
        return 1;
    }
    void* plug = gtk.plugNew(static_cast<unsigned long>(client.arguments().parent));
    bool plugGone = false;
    gtk.connect(plug, "destroy", [](void*, void* gone) { *static_cast<bool*>(gone) = true; }, &plugGone, nullptr, 0);
    gtk.containerAdd(plug, client.widget());
    gtk.showAll(plug);
    // A plug is mapped by the socket it embeds into; the host's window is no GtkSocket.
    gtk.showWindow(gtk.windowOf(plug));
    Requisition shown = gtk.size(plug);
    // X11 ids are 32 bits; GTK 2 returns them as such.
    client.shown(gtk.plugId(plug) & 0xffffffffu, shown.width, shown.height);

    constexpr auto idlePeriod = std::chrono::milliseconds(33);
    auto nextIdle = std::chrono::steady_clock::now();
    while (!plugGone) {
        pollfd host{hostSocket, POLLIN, 0};
        poll(&host, 1, 10);
        if (!client.pump()) break;
        while (gtk.eventsPending() && !plugGone) gtk.iterate(0);
        if (plugGone || std::chrono::steady_clock::now() < nextIdle) continue;
        nextIdle += idlePeriod;
        if (!client.idle()) break;
        Requisition now = gtk.size(plug);
        if (now.width != shown.width || now.height != shown.height) client.resized(now.width, now.height);
        shown = now;
    }
    // The interface's widgets may be half gone with their window: leave without
    // running destructors.
    _exit(0);
}
