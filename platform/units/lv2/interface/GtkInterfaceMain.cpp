// tonebench-interface-host: shows one plug-in's GTK 2 or GTK 3 interface inside a
// window of the host's, in a process of its own, so that the toolkit never meets
// another one, nor the host's own.
//
// File descriptor 3 is the connection to the host; the arguments are what
// beginInterfaceProcess() reads. The process quits when the connection closes, when
// the interface asks to be closed or its window goes, and dies with the host.
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/units/lv2/interface/GtkPlug.h"

int main(int argc, char** argv) {
    using namespace tb::platform::lv2::ui;
    std::optional<Arguments> arguments = beginInterfaceProcess(argc, argv);
    if (!arguments) return 2;
    InterfaceClient client(hostSocket, std::move(*arguments));

    setenv("GDK_BACKEND", "x11", 1);
    Gtk gtk{};
    std::string error;
    if (!gtk.start(client.arguments().type, error) || !client.instantiate(error)) {
        client.fail(error);
        return 1;
    }
    GtkPlug plug(gtk, client);
    for (;;) {
        pollfd host{hostSocket, POLLIN, 0};
        poll(&host, 1, 10);
        if (!plug.turn()) break;
    }
    // The interface's widgets may be half gone with their window: leave without
    // running destructors.
    _exit(0);
}
