/*
 * Speaks the client side of the session manager's protocol over one UDP port, using liblo. The
 * constructor resolves the manager's URL into numeric addresses and a port, opens a server port
 * and registers a callback for each request path. `receive` then runs those callbacks on the
 * caller's thread, and each one checks the sender with `fromManager` before it calls the matching
 * entry of `handlers_`. Outgoing messages leave through `sendFrom` on the same port, so the
 * manager's answers come back to where `receive` reads.
 */
#include "session/NsmClient.h"

#include <lo/lo.h>
#include <netdb.h>
#include <sys/socket.h>

namespace tb {

struct NsmClient::Lo {
    // Both start null because the constructor can throw between filling them. `lo_` is complete by
    // then, so unwinding still runs this destructor and frees just what was made.
    lo_server server = nullptr;
    lo_address manager = nullptr;
    ~Lo() {
        if (manager) lo_address_free(manager);
        if (server) lo_server_free(server);
    }
};

namespace {

// Every numeric address `host` stands for, so that a sender can be compared with it.
std::set<std::string> numericAddresses(const char* host) {
    std::set<std::string> found;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0) return found;
    for (addrinfo* a = list; a; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            found.insert(text);
    }
    freeaddrinfo(list);
    return found;
}

// A string argument. liblo packs the arguments, so they are read as bytes rather
// than through its union, whose alignment they need not have.
std::string text(const lo_arg* argument) { return reinterpret_cast<const char*>(argument); }

// "::ffff:127.0.0.1" is 127.0.0.1 reached over IPv6.
std::string plainAddress(std::string host) {
    if (host.starts_with("::ffff:")) host.erase(0, 7);
    return host;
}

}  // namespace

NsmClient::NsmClient(const std::string& url) : lo_(std::make_unique<Lo>()) {
    char* protocol = lo_url_get_protocol(url.c_str());
    const bool udp = protocol && std::string(protocol) == "udp";
    std::free(protocol);
    lo_->manager = udp ? lo_address_new_from_url(url.c_str()) : nullptr;
    if (!lo_->manager) throw NsmError("NSM_URL is no OSC address over UDP: " + url);
    const char* host = lo_address_get_hostname(lo_->manager);
    const char* port = lo_address_get_port(lo_->manager);
    if (host) hosts_ = numericAddresses(host);
    if (hosts_.empty() || !port) throw NsmError("NSM_URL names no reachable host: " + url);
    // Loops over a copy, because the body inserts into `hosts_` itself. The plain forms are added
    // beside the originals, since `fromManager` strips the sender's address before looking it up.
    for (std::string h : std::set<std::string>(hosts_)) hosts_.insert(plainAddress(h));
    port_ = port;
    // With a null port liblo picks a free one.
    lo_->server = lo_server_new_with_proto(nullptr, LO_UDP, [](int, const char*, const char*) {});
    if (!lo_->server) throw NsmError("cannot open a port for the session manager");

    using Handler = int (*)(const char*, const char*, lo_arg**, int, lo_message, void*);
    const auto add = [this](const char* path, const char* types, Handler handler) {
        // liblo keeps `this` as the callbacks' data, so the object must stay at its address. The
        // callbacks look at `handlers_` when a message arrives, so `setHandlers` may come later,
        // and an unset handler is skipped.
        lo_server_add_method(lo_->server, path, types, handler, this);
    };
    add("/nsm/client/open", "sss", [](const char*, const char*, lo_arg** argv, int, lo_message m, void* data) {
        auto* self = static_cast<NsmClient*>(data);
        if (self->fromManager(m) && self->handlers_.open)
            self->handlers_.open({text(argv[0]), text(argv[1]), text(argv[2])});
        return 0;
    });
    add("/nsm/client/save", "", [](const char*, const char*, lo_arg**, int, lo_message m, void* data) {
        auto* self = static_cast<NsmClient*>(data);
        if (self->fromManager(m) && self->handlers_.save) self->handlers_.save();
        return 0;
    });
    // Serves both paths below and tells them apart by the path of the message.
    const Handler gui = [](const char* path, const char*, lo_arg**, int, lo_message m, void* data) {
        auto* self = static_cast<NsmClient*>(data);
        if (self->fromManager(m) && self->handlers_.showGui)
            self->handlers_.showGui(std::string(path) == "/nsm/client/show_optional_gui");
        return 0;
    };
    add("/nsm/client/show_optional_gui", "", gui);
    add("/nsm/client/hide_optional_gui", "", gui);
    add("/error", "sis", [](const char*, const char*, lo_arg** argv, int, lo_message m, void* data) {
        auto* self = static_cast<NsmClient*>(data);
        // Other errors are ignored: just the one that answers the announcement means a refusal.
        // Argument 0 is the path it answers, argument 2 the text.
        if (self->fromManager(m) && self->handlers_.refused && text(argv[0]) == "/nsm/server/announce")
            self->handlers_.refused(text(argv[2]));
        return 0;
    });
}

NsmClient::~NsmClient() = default;

bool NsmClient::fromManager(void* message) const {
    lo_address source = lo_message_get_source(static_cast<lo_message>(message));
    if (!source) return false;
    const char* host = lo_address_get_hostname(source);
    const char* port = lo_address_get_port(source);
    return host && port && port_ == port && hosts_.contains(plainAddress(host));
}

int NsmClient::socket() const { return lo_server_get_socket_fd(lo_->server); }

void NsmClient::receive() {
    while (lo_server_recv_noblock(lo_->server, 0) > 0) {}
}

namespace {

// Takes over `message` and frees it, whether or not the sending worked.
void sendFrom(lo_address to, lo_server from, const char* path, lo_message message) {
    lo_send_message_from(to, from, path, message);
    lo_message_free(message);
}

}  // namespace

void NsmClient::announce(const std::string& name, const std::string& capabilities, const std::string& executable,
                         int pid) {
    lo_message m = lo_message_new();
    lo_message_add_string(m, name.c_str());
    lo_message_add_string(m, capabilities.c_str());
    lo_message_add_string(m, executable.c_str());
    // The two ones are the API version, major then minor.
    lo_message_add_int32(m, 1);
    lo_message_add_int32(m, 1);
    lo_message_add_int32(m, pid);
    sendFrom(lo_->manager, lo_->server, "/nsm/server/announce", m);
}

void NsmClient::reply(const std::string& request, const std::string& message) {
    lo_message m = lo_message_new();
    lo_message_add_string(m, request.c_str());
    lo_message_add_string(m, message.c_str());
    sendFrom(lo_->manager, lo_->server, "/reply", m);
}

void NsmClient::error(const std::string& request, int code, const std::string& message) {
    lo_message m = lo_message_new();
    lo_message_add_string(m, request.c_str());
    lo_message_add_int32(m, code);
    lo_message_add_string(m, message.c_str());
    sendFrom(lo_->manager, lo_->server, "/error", m);
}

void NsmClient::dirty(bool dirty) {
    // The field starts at -1, which equals neither 0 nor 1, so the first call is sent even when it
    // says clean.
    if (dirty_ == int(dirty)) return;
    dirty_ = int(dirty);
    sendFrom(lo_->manager, lo_->server, dirty ? "/nsm/client/is_dirty" : "/nsm/client/is_clean", lo_message_new());
}

void NsmClient::guiShown(bool shown) {
    if (shown_ == int(shown)) return;
    shown_ = int(shown);
    sendFrom(lo_->manager, lo_->server, shown ? "/nsm/client/gui_is_shown" : "/nsm/client/gui_is_hidden",
             lo_message_new());
}

}  // namespace tb
