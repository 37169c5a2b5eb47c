/*
 * Plays a session manager's end of an OSC conversation over UDP, as a test directs. Incoming
 * messages pass through one handler into a queue, from which a wait takes them in order of
 * arrival. The socket is read only while a wait or a receive runs, on the caller's thread. Sending
 * needs the address that the client's announce message supplies, so that message must be received
 * first.
 */
#include "support/ScriptedNsm.h"

#include <lo/lo.h>

#include <cstring>
#include <stdexcept>

namespace tb::test {

struct ScriptedNsm::Lo {
    lo_server server = nullptr;
    // A second port, so that a message can reach the client from an address other than the
    // server's.
    lo_server stranger = nullptr;
    lo_address client = nullptr;
};

ScriptedNsm::ScriptedNsm() : lo_(new Lo) {
    lo_->server = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
    lo_->stranger = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
    if (!lo_->server || !lo_->stranger) throw std::runtime_error("no UDP port for the scripted manager");
    // Null path and null types match every message, so unexpected ones are queued too.
    lo_server_add_method(
        lo_->server, nullptr, nullptr,
        [](const char* path, const char* types, lo_arg** argv, int argc, lo_message m, void* data) {
            auto* self = static_cast<ScriptedNsm*>(data);
            OscMessage message{path, {}};
            for (int i = 0; i < argc; ++i) {
                // liblo packs the arguments: read them as bytes, not through its union.
                const auto* bytes = reinterpret_cast<const char*>(argv[i]);
                // Arguments of other types are skipped, which shifts later ones: types "sfi" leave
                // the integer at index 1.
                if (types[i] == 's') {
                    message.arguments.emplace_back(std::string(bytes));
                } else if (types[i] == 'i') {
                    int32_t number;
                    std::memcpy(&number, bytes, sizeof number);
                    message.arguments.emplace_back(number);
                }
            }
            if (message.path == "/nsm/server/announce") {
                if (self->lo_->client) lo_address_free(self->lo_->client);
                lo_address source = lo_message_get_source(m);
                // The source address belongs to the message, so a copy that outlives it is built
                // from host and port.
                self->lo_->client = lo_address_new(lo_address_get_hostname(source), lo_address_get_port(source));
            }
            self->received_.push_back(std::move(message));
            return 0;
        },
        this);
}

ScriptedNsm::~ScriptedNsm() {
    if (lo_->client) lo_address_free(lo_->client);
    lo_server_free(lo_->server);
    lo_server_free(lo_->stranger);
    delete lo_;
}

std::string ScriptedNsm::url() const {
    return "osc.udp://127.0.0.1:" + std::to_string(lo_server_get_port(lo_->server)) + "/";
}

void ScriptedNsm::receive(std::chrono::milliseconds wait) {
    // Only the first read waits; the others drain what has already arrived.
    if (lo_server_recv_noblock(lo_->server, int(wait.count())) > 0)
        while (lo_server_recv_noblock(lo_->server, 0) > 0) {}
}

std::optional<OscMessage> ScriptedNsm::waitFor(const std::string& path, std::chrono::milliseconds limit,
                                               const std::function<void()>& pump) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Messages ahead of the match are dropped: with a, b, c queued, waiting for b returns b
        // and leaves c. The queue is searched before the clock is read, so even a zero limit finds
        // a queued message.
        while (!received_.empty()) {
            OscMessage message = std::move(received_.front());
            received_.pop_front();
            if (message.path == path) return message;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        if (pump) pump();
        receive(std::chrono::milliseconds(pump ? 1 : 20));
    }
}

void ScriptedNsm::send(const std::string& path, const std::vector<std::variant<std::string, int32_t>>& arguments,
                       bool stranger) {
    if (!lo_->client) throw std::runtime_error("no client has announced itself");
    lo_message m = lo_message_new();
    for (const auto& argument : arguments) {
        if (const auto* text = std::get_if<std::string>(&argument)) lo_message_add_string(m, text->c_str());
        else lo_message_add_int32(m, std::get<int32_t>(argument));
    }
    lo_send_message_from(lo_->client, stranger ? lo_->stranger : lo_->server, path.c_str(), m);
    lo_message_free(m);
}

}  // namespace tb::test
