#include "platform/units/lv2/interface/GtkPlug.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <lv2/ui/ui.h>

#include <thread>
#include <type_traits>

namespace tb::platform::lv2::ui {

namespace {

constexpr auto idlePeriod = std::chrono::milliseconds(33);
constexpr auto parentWait = std::chrono::seconds(2);

}  // namespace

bool Gtk::start(const std::string& type, std::string& error) {
    const char* library = type == LV2_UI__Gtk3UI ? "libgtk-3.so.0" : "libgtk-x11-2.0.so.0";
    void* gtk = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
    if (!gtk) {
        error = "GTK is not installed";
        return false;
    }
    auto find = [gtk](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(gtk, name));
        return function != nullptr;
    };
    find(sizeRequest, "gtk_widget_size_request");
    find(defaultDisplay, "gdk_x11_get_default_xdisplay");
    getAttributes = reinterpret_cast<decltype(getAttributes)>(dlsym(RTLD_DEFAULT, "XGetWindowAttributes"));
    find(preferredSize, "gtk_widget_get_preferred_size");
    if (!(find(initCheck, "gtk_init_check") && find(plugNew, "gtk_plug_new") && find(plugId, "gtk_plug_get_id") &&
          find(containerAdd, "gtk_container_add") && find(showAll, "gtk_widget_show_all") &&
          find(destroy, "gtk_widget_destroy") && find(windowOf, "gtk_widget_get_window") &&
          find(showWindow, "gdk_window_show") && find(eventsPending, "gtk_events_pending") &&
          find(iterate, "gtk_main_iteration_do") && find(connect, "g_signal_connect_data") &&
          (sizeRequest || preferredSize))) {
        error = std::string(library) + " lacks what is needed";
        return false;
    }
    if (!initCheck(nullptr, nullptr)) {
        error = "GTK cannot open the display";
        return false;
    }
    // GDK ends the process on any X error, such as the host's window going before the
    // plug: in a plug-in's helper that would take the plug-ins down with it. Such errors
    // only concern a window that is gone.
    using ErrorHandler = int (*)(void* display, void* event);
    if (auto setHandler = reinterpret_cast<ErrorHandler (*)(ErrorHandler)>(dlsym(RTLD_DEFAULT, "XSetErrorHandler")))
        setHandler([](void*, void*) { return 0; });
    return true;
}

Requisition Gtk::size(void* widget) const {
    Requisition natural{0, 0};
    if (preferredSize) preferredSize(widget, nullptr, &natural);
    else sizeRequest(widget, &natural);
    return natural;
}

bool Gtk::awaitWindow(unsigned long window) const {
    if (!defaultDisplay || !getAttributes) return true;  // then GTK finds out
    XWindowAttributes attributes;
    const auto deadline = std::chrono::steady_clock::now() + parentWait;
    while (!getAttributes(defaultDisplay(), window, &attributes)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void Gtk::dispatch() const {
    while (eventsPending()) iterate(0);
}

GtkPlug::GtkPlug(const Gtk& gtk, InterfaceClient& client)
    : gtk_(gtk), client_(client),
      // A plug whose window does not exist yet becomes a window of its own.
      plug_((gtk.awaitWindow(client.arguments().parent), gtk.plugNew(static_cast<unsigned long>(client.arguments().parent)))),
      nextIdle_(std::chrono::steady_clock::now()) {
    gtk.connect(plug_, "destroy", [](void*, void* gone) { *static_cast<bool*>(gone) = true; }, &gone_, nullptr, 0);
    gtk.containerAdd(plug_, client.widget());
    gtk.showAll(plug_);
    // A plug is mapped by the socket it embeds into; the host's window is no GtkSocket.
    gtk.showWindow(gtk.windowOf(plug_));
    shown_ = gtk.size(plug_);
    // X11 ids are 32 bits; GTK 2 returns them as such.
    client.shown(gtk.plugId(plug_) & 0xffffffffu, shown_.width, shown_.height);
}

GtkPlug::~GtkPlug() {
    if (!gone_) gtk_.destroy(plug_);
}

bool GtkPlug::turn() {
    if (gone_ || !client_.pump()) return false;
    gtk_.dispatch();
    if (gone_) return false;
    if (std::chrono::steady_clock::now() < nextIdle_) return true;
    nextIdle_ += idlePeriod;
    if (!client_.idle()) return false;
    Requisition now = gtk_.size(plug_);
    if (now.width != shown_.width || now.height != shown_.height) client_.resized(now.width, now.height);
    shown_ = now;
    return true;
}

}  // namespace tb::platform::lv2::ui
