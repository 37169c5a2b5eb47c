/*
 * Moves framed messages over a stream socket and encodes their payloads. A sender fills a Writer,
 * takes its bytes as a payload and passes them to sendMessage, which writes a fixed header and
 * then the payload; receiveMessage reads the same two parts, and a Reader unpacks the values in
 * the order they were written. Socket calls never block themselves: they try first, and only when
 * the socket would block do they wait in poll, where the deadline and the watched process are
 * checked.
 */
#include "platform/units/isolated/Channel.h"

#include "platform/units/isolated/SharedBlock.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>

namespace tb::platform::isolated {

namespace {

// Sent as it lies in memory, 12 bytes in the machine's own byte order, so both ends must run on
// the same machine and agree on this layout.
struct Header {
    uint32_t op;
    uint32_t sequence;
    uint32_t size;
};

// Waits until `socket` is ready for `events`; false when the deadline passes, the
// watched process exits or the socket fails.
bool ready(int socket, short events, Deadline deadline, int watch) {
    for (;;) {
        pollfd fds[2] = {{socket, events, 0}, {watch, POLLIN, 0}};
        const int n = ::poll(fds, watch >= 0 ? 2 : 1, deadline.leftMs());
        // The time left is worked out again on each pass, so signals cannot stretch the wait.
        if (n < 0 && errno == EINTR) continue;
        // The watched process comes first: its exit ends the wait even if the socket is ready too.
        // Without a watch, poll gets one entry and the second keeps its zero revents.
        if (n <= 0 || fds[1].revents) return false;
        if (fds[0].revents & events) return true;
        if (fds[0].revents & (POLLERR | POLLNVAL)) return false;
        if (fds[0].revents & POLLHUP) return (events & POLLIN) != 0;  // what was sent can still be read
    }
}

bool sendAll(int socket, const uint8_t* p, size_t size, Deadline deadline, int watch) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        ssize_t n = ::send(socket, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!ready(socket, POLLOUT, deadline, watch)) return false;
            continue;
        }
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Reads exactly `size` bytes into `out`, appending as they come.
bool receiveAll(int socket, Bytes& out, size_t size, Deadline deadline, int watch) {
    constexpr size_t piece = 64 << 10;
    while (out.size() < size) {
        const size_t have = out.size();
        // Room grows by one piece at most: 100,000 bytes are asked for as 65,536 and then up to
        // 34,464, if the first piece arrives whole.
        out.resize(std::min(size, have + piece));
        ssize_t n = ::recv(socket, out.data() + have, out.size() - have, MSG_DONTWAIT);
        // Cuts the buffer back to what arrived, so its size is the count of bytes received, also
        // after an error or a retry.
        out.resize(have + size_t(std::max<ssize_t>(n, 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!ready(socket, POLLIN, deadline, watch)) return false;
            continue;
        }
        if (n <= 0) return false;
    }
    return true;
}

}  // namespace

Deadline Deadline::in(int milliseconds) {
    return {monotonicNanoseconds() + int64_t(std::max(milliseconds, 0)) * 1'000'000};
}

int Deadline::leftMs() const {
    if (at < 0) return -1;
    const int64_t left = at - monotonicNanoseconds();
    // Rounds up, so 1 ns left waits 1 ms; rounding down would give poll 0 and report a timeout
    // early.
    return left <= 0 ? 0 : int(std::min<int64_t>((left + 999'999) / 1'000'000, INT32_MAX));
}

void Writer::raw(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
}

Writer& Writer::u32(uint32_t value) {
    raw(&value, sizeof value);
    return *this;
}

Writer& Writer::f64(double value) {
    raw(&value, sizeof value);
    return *this;
}

Writer& Writer::text(const std::string& value) {
    u32(uint32_t(value.size()));
    raw(value.data(), value.size());
    return *this;
}

Writer& Writer::bytes(const Bytes& value) {
    u32(uint32_t(value.size()));
    raw(value.data(), value.size());
    return *this;
}

bool Reader::raw(void* out, size_t size) {
    // A failed read consumes nothing but clears ok_ for good, so a caller can decode a whole
    // payload and check ok() once at the end.
    if (!ok_ || size > left_) {
        ok_ = false;
        return false;
    }
    std::memcpy(out, data_, size);
    data_ += size;
    left_ -= size;
    return true;
}

uint32_t Reader::u32() {
    uint32_t value = 0;
    return raw(&value, sizeof value) ? value : 0;
}

double Reader::f64() {
    double value = 0;
    return raw(&value, sizeof value) ? value : 0;
}

std::string Reader::text() {
    uint32_t size = u32();
    // The length comes from the peer, so it is held against the bytes left before anything is
    // allocated or copied.
    if (!ok_ || size > left_) {
        ok_ = false;
        return {};
    }
    std::string value(reinterpret_cast<const char*>(data_), size);
    data_ += size;
    left_ -= size;
    return value;
}

Bytes Reader::bytes() {
    uint32_t size = u32();
    if (!ok_ || size > left_) {
        ok_ = false;
        return {};
    }
    Bytes value(data_, data_ + size);
    data_ += size;
    left_ -= size;
    return value;
}

void writeError(Writer& writer, const std::optional<std::string>& description, int32_t code,
                const std::string& detail) {
    // The flag goes first and the rest only when it is 1; readError must take the fields in this
    // same order.
    writer.u32(description ? 1 : 0);
    if (description) writer.text(*description).i32(code).text(detail);
}

DecodedError readError(Reader& reader) {
    DecodedError error;
    error.present = reader.u32() != 0;
    if (error.present) {
        error.description = reader.text();
        error.code = reader.i32();
        error.detail = reader.text();
    }
    return error;
}

bool sendMessage(int socket, const Message& message, Deadline deadline, int watch) {
    if (message.payload.size() > UINT32_MAX) return false;
    const Header header{uint32_t(message.op), message.sequence, uint32_t(message.payload.size())};
    // Both parts share one deadline. A failure may leave half a frame sent, after which the stream
    // cannot carry another.
    return sendAll(socket, reinterpret_cast<const uint8_t*>(&header), sizeof header, deadline, watch) &&
           sendAll(socket, message.payload.data(), message.payload.size(), deadline, watch);
}

bool receiveMessage(int socket, Message& message, size_t limit, Deadline deadline, int watch) {
    Bytes head;
    if (!receiveAll(socket, head, sizeof(Header), deadline, watch)) return false;
    Header header;
    std::memcpy(&header, head.data(), sizeof header);
    // Refused with the payload still unread, so the connection is out of step from here on.
    if (header.size > limit) return false;
    // Any number is taken as an Op here; Helper::call compares it, and the sequence, with its
    // request.
    message.op = Op(header.op);
    message.sequence = header.sequence;
    message.payload.clear();
    return receiveAll(socket, message.payload, header.size, deadline, watch);
}

bool pending(int socket) {
    uint8_t byte;
    // Peeking leaves the byte in place for the next read; a closed or failed socket counts as
    // nothing pending.
    return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace tb::platform::isolated
