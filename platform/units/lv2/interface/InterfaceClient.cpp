/*
 * Runs one plug-in interface through suil and ties it to the host over a socket. After
 * instantiate(), pump() hands the host's port events to the interface, while the interface's
 * writes and resize requests go out as messages. Mapping a URI is a question to the host: ask()
 * blocks for the answer and puts port events that arrive meanwhile into waiting_, which the next
 * pump() empties first. Once the connection is found closed, gone_ stays set and pump(), idle()
 * and ask() all report failure.
 */
#include "platform/units/lv2/interface/InterfaceClient.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <lv2/instance-access/instance-access.h>
#include <signal.h>
#include <suil/suil.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace tb::platform::lv2::ui {

std::optional<Arguments> beginInterfaceProcess(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Writing to a host that has gone then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // Programs the interface starts do not inherit the socket, which would keep the connection
    // open after this process ends.
    fcntl(hostSocket, F_SETFD, FD_CLOEXEC);
    constexpr int fixed = 8;  // program, host pid, type, plugin, ui, bundle, binary, parent
    if (argc < fixed) return std::nullopt;
    // The death signal only covers a host that dies after prctl(). If it went earlier, this
    // process already has another parent, and the pid differs.
    if (getppid() != pid_t(std::atoll(argv[1]))) return std::nullopt;
    Arguments arguments{argv[2], argv[3], argv[4], argv[5], argv[6], std::strtoull(argv[7], nullptr, 10), {}};
    // Order matters: argv[8] is the symbol of port 0, argv[9] that of port 1, and portIndex()
    // returns these positions.
    for (int i = fixed; i < argc; ++i) arguments.ports.emplace_back(argv[i]);
    // strtoull() gives 0 for text that is no number, so this also catches a malformed window id.
    if (!arguments.parent) return std::nullopt;
    return arguments;
}

// The three features carry `this` as their handle, so the client must not move once the interface
// has them.
InterfaceClient::InterfaceClient(int socket, Arguments arguments)
    : socket_(socket), arguments_(std::move(arguments)) {
    map_ = {this, &InterfaceClient::map};
    unmap_ = {this, &InterfaceClient::unmap};
    resize_ = {this, &InterfaceClient::resize};
}

InterfaceClient::~InterfaceClient() {
    // The instance was made with the host object, so it goes first.
    if (instance_) suil_instance_free(instance_);
    if (host_) suil_host_free(host_);
}

bool InterfaceClient::instantiate(std::string& error) {
    const Arguments& a = arguments_;
    // Interface libraries stay loaded once used: they register types with GLib, and
    // loading one again after an unload crashes a process that lives on.
    if (void* binary = dlopen(a.binary.c_str(), RTLD_NOW | RTLD_NODELETE)) dlclose(binary);
    host_ = suil_host_new(&InterfaceClient::write, &InterfaceClient::portIndex, nullptr, nullptr);
    dataAccess_ = {a.extensionData};
    std::array<LV2_Feature, 7> data = {LV2_Feature{LV2_URID__map, &map_}, LV2_Feature{LV2_URID__unmap, &unmap_},
                                       LV2_Feature{LV2_UI__resize, &resize_},
                                       LV2_Feature{LV2_UI__idleInterface, nullptr},
                                       LV2_Feature{makeResident, nullptr},
                                       LV2_Feature{LV2_INSTANCE_ACCESS_URI, a.instance},
                                       LV2_Feature{LV2_DATA_ACCESS_URI, &dataAccess_}};
    // The instance's features only where the instance is.
    const size_t given = a.instance ? data.size() : data.size() - 2;
    // One entry longer than `data` and zeroed, so the list ends in the null that LV2 requires.
    std::array<const LV2_Feature*, data.size() + 1> features{};
    for (size_t i = 0; i < given; ++i) features[i] = &data[i];
    // The type is passed both as the container's and as the interface's own; being equal, they
    // need no wrapping by suil.
    instance_ = suil_instance_new(host_, this, a.type.c_str(), a.plugin.c_str(), a.ui.c_str(), a.type.c_str(),
                                  a.bundle.c_str(), a.binary.c_str(), features.data());
    if (!instance_) {
        error = "its library " + a.binary + " did not give an interface";
        return false;
    }
    // Null when the interface has no idle callback; idle() then just reports whether the host is
    // still there.
    idle_ = static_cast<const LV2UI_Idle_Interface*>(suil_instance_extension_data(instance_, LV2_UI__idleInterface));
    return true;
}

void* InterfaceClient::widget() const { return instance_ ? suil_instance_get_widget(instance_) : nullptr; }

bool InterfaceClient::pump() {
    while (!waiting_.empty()) {
        // Taken out of the queue before delivery, because the interface may call map() while
        // handling the event, and ask() may then add to waiting_.
        std::vector<uint8_t> packet = std::move(waiting_.front());
        waiting_.pop_front();
        Header header;
        std::memcpy(&header, packet.data(), sizeof header);
        deliver(header, packet.data() + sizeof header, packet.size() - sizeof header);
    }
    for (;;) {
        Header header{};
        size_t size = 0;
        switch (receive(socket_, buffer_, header, size, false)) {
        // Not simply true: an interface that mapped a URI during delivery may have found the
        // connection closed.
        case Received::none: return !gone_;
        case Received::closed: gone_ = true; return false;
        case Received::message: deliver(header, buffer_.data() + sizeof header, size); break;
        }
    }
}

void InterfaceClient::deliver(const Header& header, const uint8_t* bytes, size_t size) {
    // Only port events come unasked; an answer nobody waits for is dropped.
    if (header.kind == Kind::portEvent && instance_ && header.a < arguments_.ports.size())
        suil_instance_port_event(instance_, header.a, uint32_t(size), header.b, bytes);
}

bool InterfaceClient::idle() {
    // A nonzero result from the interface's callback means that it wants to be closed.
    return !gone_ && !(idle_ && idle_->idle(suil_instance_get_handle(instance_)) != 0);
}

void InterfaceClient::shown(uint64_t window, int width, int height) {
    // Clamped before the cast: a width of -1 would otherwise arrive as 4294967295.
    send(socket_, {Kind::shown, uint32_t(window), uint32_t(std::max(width, 0)), uint32_t(std::max(height, 0))},
         nullptr, 0, true);
}

void InterfaceClient::resized(int width, int height) {
    send(socket_, {Kind::resized, uint32_t(std::max(width, 0)), uint32_t(std::max(height, 0))}, nullptr, 0, true);
}

void InterfaceClient::fail(const std::string& what) {
    send(socket_, {Kind::failed}, what.data(), what.size(), true);
}

// Sends a question and reads until a message of kind `answer` comes, leaving its header in `got`
// and its body in `text`. Port events met on the way are kept for pump(), other kinds are dropped.
// Replies are told apart by kind alone, so only one question can be open at a time.
bool InterfaceClient::ask(Header header, const void* bytes, size_t size, Kind answer, Header& got,
                          std::string& text) {
    if (gone_ || !send(socket_, header, bytes, size, true)) return false;
    for (;;) {
        size_t length = 0;
        if (receive(socket_, buffer_, got, length, true) != Received::message) {
            gone_ = true;
            return false;
        }
        const uint8_t* body = buffer_.data() + sizeof got;
        if (got.kind == answer) {
            text.assign(reinterpret_cast<const char*>(body), length);
            return true;
        }
        // The whole packet is copied, header included, since the next receive() reuses buffer_ and
        // pump() takes the header off again.
        if (got.kind == Kind::portEvent) waiting_.emplace_back(buffer_.begin(), buffer_.begin() + long(sizeof got + length));
    }
}

void InterfaceClient::write(void* controller, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
    auto* self = static_cast<InterfaceClient*>(controller);
    if (self->gone_) return;
    // A host too busy to read loses the interface's writes rather than freezing it.
    send(self->socket_, {Kind::write, port, protocol}, buffer, size);
}

uint32_t InterfaceClient::portIndex(void* controller, const char* symbol) {
    const auto& ports = static_cast<InterfaceClient*>(controller)->arguments_.ports;
    for (size_t i = 0; i < ports.size(); ++i)
        if (ports[i] == symbol) return uint32_t(i);
    return LV2UI_INVALID_PORT_INDEX;
}

// Asks the host once per URI and answers from ids_ afterwards. A failure gives 0 and is not
// remembered, so the next call asks again.
LV2_URID InterfaceClient::map(LV2_URID_Map_Handle handle, const char* uri) {
    auto* self = static_cast<InterfaceClient*>(handle);
    if (!uri) return 0;
    if (auto known = self->ids_.find(uri); known != self->ids_.end()) return known->second;
    Header got{};
    std::string ignored;
    if (!self->ask({Kind::map}, uri, std::strlen(uri), Kind::mapped, got, ignored) || !got.a) return 0;
    // texts_ owns the characters that uris_ points to and the interface may keep, so its strings
    // must neither move nor go while the client lives.
    self->texts_.emplace_back(uri);
    self->ids_.emplace(uri, got.a);
    self->uris_.emplace(got.a, self->texts_.back().c_str());
    return got.a;
}

const char* InterfaceClient::unmap(LV2_URID_Unmap_Handle handle, LV2_URID urid) {
    auto* self = static_cast<InterfaceClient*>(handle);
    if (auto known = self->uris_.find(urid); known != self->uris_.end()) return known->second;
    Header got{};
    std::string uri;
    if (!self->ask({Kind::unmap, urid}, nullptr, 0, Kind::unmapped, got, uri) || uri.empty()) return nullptr;
    self->texts_.push_back(uri);
    // Filled in both directions, so a later map() of this URI needs no question either.
    self->ids_.emplace(uri, urid);
    self->uris_.emplace(urid, self->texts_.back().c_str());
    return self->texts_.back().c_str();
}

// Passes the wish on to the host and changes nothing here. As LV2 has it, 0 is success; an empty
// or negative size is refused with 1.
int InterfaceClient::resize(LV2UI_Feature_Handle handle, int width, int height) {
    if (width <= 0 || height <= 0) return 1;
    static_cast<InterfaceClient*>(handle)->resized(width, height);
    return 0;
}

}  // namespace tb::platform::lv2::ui
