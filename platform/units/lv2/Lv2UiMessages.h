#pragma once
// The messages between a plug-in's interface running in a process of its own
// (tonebench-interface-host) and the side that drives it, one to a packet of a
// SOCK_SEQPACKET socket pair: a header, then bytes. Any thread; sending never blocks
// unless asked to.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tb::platform::lv2::ui {

// A feature old interfaces still require; libraries stay loaded in their process anyway.
constexpr const char* makeResident = "http://lv2plug.in/ns/extensions/ui#makeResident";

enum class Kind : uint32_t {
    // To the interface.
    portEvent = 1,  // a = port, b = protocol; bytes: the value or atom
    mapped,         // a = URID (0: none)
    unmapped,       // bytes: the URI (none when unknown)
    // From the interface.
    write = 16,  // a = port, b = protocol; bytes: the value or atom
    map,         // bytes: the URI; answered by mapped
    unmap,       // a = URID; answered by unmapped
    shown,       // a = its window's X11 id, b = width, c = height
    resized,     // a = width, b = height
    failed,      // bytes: what went wrong
};

// Sixteen bytes, so that the atom after it keeps its 8-byte alignment.
struct Header {
    Kind kind;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
};
static_assert(sizeof(Header) == 16);

// An atom event's largest body and a URI's longest text, with room for the header.
constexpr size_t largestMessage = 65536 + 4096;

// False when the packet could not go: the peer is gone, or (unless `wait`) its queue
// is full.
inline bool send(int socket, Header header, const void* bytes = nullptr, size_t size = 0, bool wait = false) {
    if (size + sizeof header > largestMessage) return false;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(bytes), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = size ? 2 : 1;
    ssize_t sent;
    do sent = sendmsg(socket, &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(sizeof header + size);
}

enum class Received { message, none, closed };

// One packet into `buffer` (largestMessage bytes); `none` when nothing waits and not
// `wait`. A packet too short for its header counts as the peer failing.
inline Received receive(int socket, std::vector<uint8_t>& buffer, Header& header, size_t& size, bool wait) {
    buffer.resize(largestMessage);
    ssize_t got;
    do got = recv(socket, buffer.data(), buffer.size(), wait ? 0 : MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::none;
    if (got < ssize_t(sizeof header)) return Received::closed;
    std::memcpy(&header, buffer.data(), sizeof header);
    size = size_t(got) - sizeof header;
    return Received::message;
}

}  // namespace tb::platform::lv2::ui
