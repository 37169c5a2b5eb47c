#include "platform/units/isolated/Channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tb::platform::isolated {

namespace {

constexpr uint32_t maxPayload = 512u << 20;  // a sampler's state can be large, not this large

struct Header {
    uint32_t op;
    uint32_t size;
};

bool sendAll(int socket, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::send(socket, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Reads exactly `size` bytes before `deadline` (none when timeoutMs is negative).
bool receiveAll(int socket, void* data, size_t size, int timeoutMs,
                std::chrono::steady_clock::time_point deadline) {
    auto* p = static_cast<uint8_t*>(data);
    while (size > 0) {
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return false;
            wait = int(left.count());
        }
        pollfd fd{socket, POLLIN, 0};
        int ready = ::poll(&fd, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = ::recv(socket, p, size, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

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

void writeError(Writer& writer, const std::optional<std::string>& description, int32_t code) {
    writer.u32(description ? 1 : 0);
    if (description) writer.text(*description).i32(code);
}

DecodedError readError(Reader& reader) {
    DecodedError error;
    error.present = reader.u32() != 0;
    if (error.present) {
        error.description = reader.text();
        error.code = reader.i32();
    }
    return error;
}

bool sendMessage(int socket, Op op, const Bytes& payload) {
    if (payload.size() > maxPayload) return false;
    Header header{uint32_t(op), uint32_t(payload.size())};
    return sendAll(socket, &header, sizeof header) && sendAll(socket, payload.data(), payload.size());
}

bool receiveMessage(int socket, Message& message, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Header header{};
    if (!receiveAll(socket, &header, sizeof header, timeoutMs, deadline)) return false;
    if (header.size > maxPayload) return false;
    message.op = Op(header.op);
    message.payload.resize(header.size);
    return receiveAll(socket, message.payload.data(), header.size, timeoutMs, deadline);
}

}  // namespace tb::platform::isolated
