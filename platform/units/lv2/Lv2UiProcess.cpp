/*
 * Shows a plug-in interface that runs outside the main thread, either in a helper process or on a
 * toolkit thread of this one, and talks to it in packets over a socket in both cases. embed()
 * starts it and waits briefly for its window; idle() then answers its requests, sends it changes
 * and watches for its end. serve() reads the packets and handle() acts on them, with failed_
 * carrying an error from there back to the caller. stop() ends the interface but keeps the parent
 * window, so that a later idle() can start a new one.
 */
#include "platform/units/lv2/Lv2UiProcess.h"

#include <lv2/ui/ui.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/units/isolated/HelperProcess.h"
#include "platform/units/lv2/Lv2UiThread.h"
#include "platform/units/lv2/Lv2Unit.h"

namespace tb::platform::lv2 {

namespace {

constexpr int showWaitMs = 1500;  // below the helper's call timeout, which ends the helper
constexpr int replyWaitMs = 500;  // an interface that takes no answers gets none
constexpr auto showLimit = std::chrono::seconds(8);  // then it is taken for hung
constexpr int releaseWaitMs = 2000;  // for the toolkit thread to let an instance go

struct Toolkit {
    const char* name;  // as TONEBENCH_UI_TOOLKITS names it
    const char* type;
    const char* program;
    const char* variable;
};
// A UI's class URI picks the row. Both GTK versions share one program, which is told the class as
// an argument.
constexpr Toolkit toolkits[] = {
    {"gtk2", LV2_UI__GtkUI, "tonebench-interface-host", "TONEBENCH_INTERFACE_HOST"},
    {"gtk3", LV2_UI__Gtk3UI, "tonebench-interface-host", "TONEBENCH_INTERFACE_HOST"},
    {"qt5", LV2_UI__Qt5UI, "tonebench-interface-host-qt5", "TONEBENCH_INTERFACE_HOST_QT5"},
};

// The toolkits TONEBENCH_UI_TOOLKITS lists ("qt5,gtk2"), in its order; all of them,
// in the table's, when it is unset.
std::vector<const Toolkit*> wantedToolkits() {
    std::vector<const Toolkit*> wanted;
    const char* chosen = std::getenv("TONEBENCH_UI_TOOLKITS");
    if (!chosen) {
        for (const Toolkit& t : toolkits) wanted.push_back(&t);
        return wanted;
    }
    std::stringstream list(chosen);
    // Names must match exactly: in "qt5, gtk2" the second has a leading space and is skipped, like
    // an unknown one. A variable that is set but empty gives no toolkits at all.
    for (std::string name; std::getline(list, name, ',');)
        for (const Toolkit& t : toolkits)
            if (name == t.name) wanted.push_back(&t);
    return wanted;
}

std::string programFor(const std::string& type) {
    for (const Toolkit& t : toolkits)
        if (type == t.type) return isolated::findProgram(t.program, t.variable, TONEBENCH_PROGRAMS_DIR);
    return {};
}

}  // namespace

// Leaves out toolkits whose program is not found. requestEditor() uses this list for interfaces
// that need the instance as well, though those run without the program.
std::vector<std::string> showableToolkits() {
    std::vector<std::string> types;
    for (const Toolkit* t : wantedToolkits())
        if (!programFor(t->type).empty()) types.push_back(t->type);
    return types;
}

// With `here` the interface runs on that toolkit thread and needs no program; with null it gets a
// process. The callback holds a bare `this`, which is why the destructor takes it back.
Lv2ProcessEditor::Lv2ProcessEditor(std::shared_ptr<Lv2Unit> unit, UiInfo ui, ToolkitThread* here)
    : link_(unit), world_(unit->world()), ui_(std::move(ui)), program_(here ? "" : programFor(ui_.typeUri)),
      here_(here) {
    // The interface holds the instance: it goes before the instance does.
    if (here_) unit->onInstanceGoing([this] { stop(); });
}

// The interface is stopped first, while the unit can still be there. parent_ is set only after a
// successful embed(), so it tells whether an attachInterface(true) is still to be matched.
Lv2ProcessEditor::~Lv2ProcessEditor() {
    stop();
    if (auto unit = link_.unit()) {
        if (here_) unit->onInstanceGoing(nullptr);
        if (parent_) unit->attachInterface(false);
    }
}

pid_t Lv2ProcessEditor::pid() const {
    if (here_) return socket_ >= 0 ? getpid() : 0;
    return process_ && !process_->exited() ? process_->pid() : 0;
}

// Waits up to 1.5 seconds for the window. Running out of time is no error: the editor stays
// embedded and idle() goes on waiting until showLimit. Only a lost or failed interface gives an
// error, and then parent_ is cleared so that embed() can be tried again.
std::optional<Error> Lv2ProcessEditor::embed(uint64_t parent) {
    if (parent_) return std::nullopt;
    if (!parent) return Error{"No window to show the plug-in's interface in.", status::paramError};
    auto unit = link_.unit();
    if (!unit) return Error{"The plug-in is gone.", status::invalidProperty};
    parent_ = parent;
    unit->attachInterface(true);
    if (auto error = start()) {
        unit->attachInterface(false);
        parent_ = 0;
        return error;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(showWaitMs);
    while (!widget_ && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{socket_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Wakes for any packet, such as a URI to map, not just for the window. The time left is
        // kept from going below 0 because poll() takes a negative timeout as forever.
        poll(&ready, 1, int(std::max<int64_t>(left.count(), 0)));
        if (serve()) continue;
        stop();
        unit->attachInterface(false);
        parent_ = 0;
        return Error{"The interface of " + quoted(link_.info().name) + " could not be opened.",
                     status::failedInitialization};
    }
    idle();
    return std::nullopt;
}

std::optional<Error> Lv2ProcessEditor::start() {
    if (here_) return startHere();
    const std::string name = quoted(link_.info().name);
    if (program_.empty())
        return Error{"The program that shows the interface of " + name + " is missing.", status::failedInitialization};
    int pair[2];
    // Packets keep their boundaries on this socket type, so one read is one message. Close-on-exec
    // keeps the descriptors out of other programs started from here.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return Error{"The interface of " + name + " could not be started.", status::failedInitialization};
    // Seven fixed arguments, then one symbol per port in port order. The helper program has to
    // read them in this same order.
    std::vector<std::string> arguments = {std::to_string(getpid()), ui_.typeUri, link_.info().uri, ui_.uri,
                                          ui_.bundlePath, ui_.binaryPath, std::to_string(parent_)};
    for (const PortInfo& p : link_.info().ports) arguments.push_back(p.symbol);
    std::string error;
    process_ = isolated::HelperProcess::start(program_, arguments, pair[1], -1, nullptr, error);
    // Our copy of the helper's end must go: while it is open, the helper's exit would not show as
    // a closed socket.
    close(pair[1]);
    if (!process_) {
        close(pair[0]);
        return Error{"The interface of " + name + " could not be started: " + error, status::failedInitialization};
    }
    connected(pair[0]);
    return std::nullopt;
}

// Speaks the same protocol as a helper process, but passes the plug-in's instance along as
// pointers. The editor owns the socket it gets back and closes it in stop().
std::optional<Error> Lv2ProcessEditor::startHere() {
    auto unit = link_.unit();
    std::optional<Lv2Unit::InstanceAccess> instance = unit ? unit->instanceAccess() : std::nullopt;
    if (!instance) return Error{"The plug-in is gone.", status::invalidProperty};
    ui::Arguments arguments{ui_.typeUri, link_.info().uri, ui_.uri, ui_.bundlePath, ui_.binaryPath, parent_, {},
                            instance->handle, instance->extensionData};
    for (const PortInfo& p : link_.info().ports) arguments.ports.push_back(p.symbol);
    const int socket = here_->open(std::move(arguments));
    if (socket < 0)
        return Error{"The interface of " + quoted(link_.info().name) + " could not be started.",
                     status::failedInitialization};
    connected(socket);
    return std::nullopt;
}

void Lv2ProcessEditor::connected(int socket) {
    socket_ = socket;
    // Limits only the sends that wait, those of reply(). 500 ms become 500000 microseconds; the
    // field must stay below a million, so a wait of a second or more would need tv_sec too.
    timeval bounded{0, replyWaitMs * 1000};
    setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &bounded, sizeof bounded);
    started_ = std::chrono::steady_clock::now();
    failed_ = false;
    widget_ = 0;
    // A restarted interface knows nothing, so it has to be sent every value again.
    link_.forgetShown();
}

void Lv2ProcessEditor::release() {
    // Closes only our sending side: the thread sees the end of its input, while we can still see
    // it close its own end, the sign that the instance is let go. Packets that arrive until then
    // are read and dropped.
    shutdown(socket_, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(releaseWaitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            std::fprintf(stderr, "The interface of %s did not let the plug-in go in %d ms.\n",
                         quoted(link_.info().name).c_str(), releaseWaitMs);
            return;
        }
        pollfd ready{socket_, POLLIN, 0};
        poll(&ready, 1, int(left.count()));
        ui::Header header{};
        size_t size = 0;
        if (ui::receive(socket_, buffer_, header, size, false) == ui::Received::closed) return;
    }
}

// release() needs the socket open, so it comes before close(). A second call finds nothing left to
// do. parent_ is left alone, which is what lets idle() start the interface anew.
void Lv2ProcessEditor::stop() {
    if (socket_ >= 0 && here_) release();
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
    // Its socket closed, the interface quits by itself; what is left is killed.
    if (process_) process_->waitForExit(200);
    process_.reset();
    widget_ = 0;
}

bool Lv2ProcessEditor::idle() {
    if (socket_ < 0) {
        // Shown again after its process went: a new one.
        if (!parent_ || start()) return false;
    }
    if (!serve()) {
        // Null for an interface on the toolkit thread. The short wait lets the process finish, so
        // that its exit can be described.
        if (process_) {
            process_->waitForExit(200);
            std::fprintf(stderr, "The interface of %s closed: its process %s.\n", quoted(link_.info().name).c_str(),
                         process_->exitDescription().c_str());
        }
        stop();
        return false;
    }
    // Counted from connected(), so the time embed() spent waiting is part of the eight seconds.
    if (!widget_ && std::chrono::steady_clock::now() - started_ > showLimit) {
        std::fprintf(stderr, "The interface of %s did not show in %lld seconds and was ended.\n",
                     quoted(link_.info().name).c_str(), static_cast<long long>(showLimit.count()));
        stop();
        return false;
    }
    // Does not wait: with the queue full, send() returns false, and the link offers a control
    // value again next round but drops an event.
    link_.toUi([this](uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
        return ui::send(socket_, {ui::Kind::portEvent, port, protocol}, buffer, size);
    });
    if (link_.takeEdited() && onEdited) onEdited();
    return true;
}

// Handles all waiting packets without blocking. False means that the interface is gone or has
// failed, and the caller must stop() it; true with nothing waiting is the normal case.
bool Lv2ProcessEditor::serve() {
    if (socket_ < 0) return false;
    for (;;) {
        ui::Header header{};
        size_t size = 0;
        switch (ui::receive(socket_, buffer_, header, size, false)) {
        case ui::Received::none: return !failed_;
        case ui::Received::closed: return false;
        case ui::Received::message: handle(header, buffer_.data() + sizeof header, size); break;
        }
        if (failed_) return false;
    }
}

void Lv2ProcessEditor::handle(const ui::Header& header, const uint8_t* bytes, size_t size) {
    switch (header.kind) {
    case ui::Kind::write: link_.fromUi(header.a, uint32_t(size), header.b, bytes); break;
    case ui::Kind::map: {
        // The text comes without a closing zero, so its length is taken from the packet. An empty
        // URI is answered with 0, which stands for none.
        const std::string uri(reinterpret_cast<const char*>(bytes), size);
        reply({ui::Kind::mapped, uri.empty() ? 0 : world_->urids.map(uri.c_str())});
        break;
    }
    case ui::Kind::unmap: {
        // An unknown URID gives null and is answered with an empty packet, so the interface still
        // gets its reply.
        const char* uri = world_->urids.unmap(header.a);
        reply({ui::Kind::unmapped}, uri, uri ? std::strlen(uri) : 0);
        break;
    }
    case ui::Kind::shown:
    case ui::Kind::resized: {
        if (header.kind == ui::Kind::shown) widget_ = header.a;
        const int width = int(header.kind == ui::Kind::shown ? header.b : header.a);
        const int height = int(header.kind == ui::Kind::shown ? header.c : header.b);
        // A window reported without a usable size still counts as shown, as widget_ is set above.
        // Shown at 640 × 480 and then resized to 640 × 480 calls onResize once at most.
        if (width <= 0 || height <= 0 || (width == width_ && height == height_)) break;
        width_ = width;
        height_ = height;
        if (onResize) onResize(width, height);
        break;
    }
    case ui::Kind::failed:
        std::fprintf(stderr, "The interface of %s failed: %.*s\n", quoted(link_.info().name).c_str(), int(size),
                     reinterpret_cast<const char*>(bytes));
        failed_ = true;
        break;
    default: failed_ = true; break;  // not an interface of ours
    }
}

// Waits up to replyWaitMs for room, unlike port events, because an answer is not offered again. If
// it cannot go, failed_ makes serve() return false and the interface is stopped.
void Lv2ProcessEditor::reply(ui::Header header, const void* bytes, size_t size) {
    if (!ui::send(socket_, header, bytes, size, true)) failed_ = true;
}

}  // namespace tb::platform::lv2
