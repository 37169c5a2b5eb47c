#pragma once
// The control connection between a host and its unit helper: framed messages (an
// operation code and a payload) over a stream socket, and the payloads' encoding.
// Neither side trusts the other's bytes: every read is bounded and checked.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/Property.h"

namespace tb::platform::isolated {

// Every call but hello names the member it is for first (a u32), then its own payload.
enum class Op : uint32_t {
    hello = 1,       // helper → host, once it runs: nothing
    add,             // format, identifier, search path → optional error, parameters
    remove,          // → nothing, once no block in flight renders the member
    fullState,       // → binary property list
    setFullState,    // binary property list → optional error
    format,          // input?, bus, rate, channels → optional error
    initialize,      // → status
    uninitialize,    // → nothing
    setParameter,    // id, value → nothing
    editorAvailable, // → whether the unit has an interface that can be embedded
    editorOpen,      // parent window → optional error, widget, width, height
    editorIdle,      // → open?, width, height
    editorClose,     // → nothing
    setOffline,      // offline? → nothing
    programs,        // → count, then bank and name of each
    selectProgram,   // index → nothing
    latency,         // → frames
};

struct Message {
    Op op{};
    uint32_t sequence = 0;  // an answer carries its request's
    Bytes payload;
};

// The most a control answer may hold; a state's answer may hold a session's worth.
inline constexpr size_t controlLimit = size_t(1) << 20;
inline constexpr size_t stateLimit = size_t(48) << 20;
// What the helper accepts from its host: a state a session can hold, with its framing.
inline constexpr size_t requestLimit = stateLimit + (size_t(1) << 16);

// When a wait on the connection ends, on the monotonic clock; never for none.
struct Deadline {
    int64_t at = -1;  // nanoseconds, -1 for never
    static Deadline in(int milliseconds);
    static Deadline never() { return {}; }
    // What is left, for poll: -1 for never, 0 once passed.
    int leftMs() const;
};

class Writer {
public:
    Writer& u32(uint32_t value);
    Writer& i32(int32_t value) { return u32(uint32_t(value)); }
    Writer& f64(double value);
    Writer& text(const std::string& value);
    Writer& bytes(const Bytes& value);
    Bytes take() { return std::move(bytes_); }

private:
    void raw(const void* data, size_t size);
    Bytes bytes_;
};

// Reads fail softly: after the first short read every value is empty and ok() false.
class Reader {
public:
    explicit Reader(const Bytes& bytes) : data_(bytes.data()), left_(bytes.size()) {}
    explicit Reader(Bytes&&) = delete;  // it would read freed bytes
    uint32_t u32();
    int32_t i32() { return int32_t(u32()); }
    double f64();
    std::string text();
    Bytes bytes();
    bool ok() const { return ok_; }
    bool atEnd() const { return left_ == 0; }

private:
    bool raw(void* out, size_t size);
    const uint8_t* data_;
    size_t left_;
    bool ok_ = true;
};

// An optional error, as both sides write it, with its reason for the log and tooltip.
void writeError(Writer& writer, const std::optional<std::string>& description, int32_t code,
                const std::string& detail);
struct DecodedError {
    bool present = false;
    std::string description;
    int32_t code = 0;
    std::string detail;
};
DecodedError readError(Reader& reader);

// Calls on a socket that block until `deadline` at most; false when the peer is gone,
// the time runs out or a frame is malformed or larger than `limit`. The payload grows
// as its bytes arrive, never ahead of them from the header. When `watch` is a process
// descriptor, its process's exit ends the wait at once. Neither needs the socket to
// be non-blocking. Any thread but the audio threads.
bool sendMessage(int socket, const Message& message, Deadline deadline, int watch = -1);
bool receiveMessage(int socket, Message& message, size_t limit, Deadline deadline, int watch = -1);
// Whether bytes the peer sent wait unread: after an answer, a sign of a peer out of step.
bool pending(int socket);

}  // namespace tb::platform::isolated
