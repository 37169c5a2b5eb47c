#pragma once
// The toolkit thread of the process that holds the plug-ins (the unit helper): it
// shows the GTK interfaces that require direct access to a plug-in's instance, which
// only this process has. It runs beside the main and render threads and shares
// nothing with the render thread; each interface talks to its editor over a socket
// pair with the LV2 interface protocol, as an interface in a process of its own does.
// One toolkit per process, ever: GTK 2 and GTK 3 cannot share one, and the program
// itself (Qt 6) loads none.
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/units/lv2/interface/InterfaceClient.h"

namespace tb::platform::lv2 {

// Lets this process show interfaces in a toolkit of its own: the unit helper does,
// the program never. Main thread, before any editor is asked for.
void allowToolkitHere();

class ToolkitThread {
public:
    // The process's thread for interfaces of UI class `type` (GTK 2 or GTK 3), started
    // when first needed; null with `why` set when this process cannot show them. Main
    // thread; never blocks.
    static ToolkitThread* forType(const std::string& type, std::string& why);

    // Has the thread show the interface `arguments` describe; the socket returned is
    // this side of its connection, -1 when none could be made. The thread frees the
    // interface when the connection closes, and closes its side once it has.
    // Main thread; never blocks.
    int open(ui::Arguments arguments);

private:
    explicit ToolkitThread(std::string type) : type_(std::move(type)) {}
    void run();

    const std::string type_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::pair<int, ui::Arguments>> waiting_;  // under mutex_
};

}  // namespace tb::platform::lv2
