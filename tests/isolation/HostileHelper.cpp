// A unit helper that speaks the host's protocol well enough to be taken for the real
// one, then misbehaves as $TONEBENCH_HOSTILE says: the faults a broken or malicious
// plug-in process can show the host, one at a time.
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "platform/units/isolated/Channel.h"
#include "platform/units/isolated/SharedBlock.h"
#include "tests/session/BinaryLists.h"

namespace {

using namespace tb::platform;
using namespace tb::platform::isolated;

std::string mode;
SharedBlock* block = nullptr;

[[noreturn]] void hang() {
    for (;;) pause();
}

void rawSend(int socket, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::send(socket, p, size, MSG_NOSIGNAL);
        if (n <= 0) _exit(1);
        p += n;
        size -= size_t(n);
    }
}

// The block's output: silence, or what the mode puts there.
void renderLoop() {
    uint32_t seen = 0;
    for (;;) {
        const uint32_t asked = block->request.load();
        if (asked == seen) {
            futexWait(block->request, seen, nullptr);
            continue;
        }
        seen = asked;
        const uint32_t frames = std::min(block->frames, maxFrames);
        for (int c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < frames; ++i) {
                static const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                            -std::numeric_limits<float>::infinity(), 1e-40f, 0.5f};
                block->output[c][i] = mode == "nan" ? bad[i % 5] : 0.f;
            }
        if (mode == "slow") std::this_thread::sleep_for(std::chrono::microseconds(2 * 1'000'000 * frames / 48000));
        block->run[0].status = 0;
        block->flags = 0;
        block->done.store(seen);
        if (block->hostAsleep.exchange(0)) futexWake(block->done);
    }
}

Bytes answer(const Message& request) {
    Writer out;
    switch (request.op) {
    case Op::add:
        if (mode == "fork") {
            // A child of the plug-in's, holding the connection, outliving its parent.
            if (fork() == 0) hang();
        }
        return out.u32(0).u32(0).take();
    case Op::fullState: {
        if (mode == "shared") {
            tb::test::BinaryList list;
            return tb::test::stateHolding(list, tb::test::doubling(list, list.boolean(), 30));
        }
        if (mode == "fork") _exit(1);  // its child keeps the socket open
        return toBinaryPropertyList(Property(PropertyDict{}));
    }
    case Op::setFullState:
    case Op::format:
        return out.u32(0).take();
    case Op::initialize:
        return out.i32(0).take();
    case Op::editorAvailable:
        return out.u32(1).take();
    case Op::editorOpen:
        out.u32(0).u32(7).u32(0);
        return out.i32(1 << 30).i32(-5).take();
    case Op::editorIdle:
        return out.u32(1).i32(1 << 30).i32(1 << 30).u32(~0u).take();
    default:
        return {};
    }
}

// Sends the answer to `request` the way the mode spoils it; false to stop serving.
bool reply(int socket, const Message& request) {
    const bool state = request.op == Op::fullState;
    struct Header {
        uint32_t op, sequence, size;
    };
    if (state && mode == "huge-header") {
        const Header header{uint32_t(request.op), request.sequence, 512u << 20};
        rawSend(socket, &header, sizeof header);
        hang();
    }
    if (state && mode == "stall") {
        const Header header{uint32_t(request.op), request.sequence, 4096};
        const char part[100] = {};
        rawSend(socket, &header, sizeof header);
        rawSend(socket, part, sizeof part);
        hang();
    }
    const Bytes payload = answer(request);
    const Header header{uint32_t(state && mode == "wrong-op" ? Op::format : request.op), request.sequence,
                        uint32_t(payload.size())};
    Bytes frame(reinterpret_cast<const uint8_t*>(&header), reinterpret_cast<const uint8_t*>(&header + 1));
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The answer twice, in one write: the second is there as the first is read.
    if (state && mode == "extra") {
        const Bytes once = frame;
        frame.insert(frame.end(), once.begin(), once.end());
    }
    rawSend(socket, frame.data(), frame.size());
    return true;
}

}  // namespace

int main() {
    const char* chosen = std::getenv("TONEBENCH_HOSTILE");
    mode = chosen ? chosen : "";
    constexpr int socket = 3;
    void* mapped = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, 4, 0);
    if (mapped == MAP_FAILED) return 2;
    block = static_cast<SharedBlock*>(mapped);
    if (mode == "hello") return 3;
    std::thread(renderLoop).detach();
    if (!sendMessage(socket, Message{Op::hello, 0, {}}, Deadline::never())) return 1;
    Message request;
    while (receiveMessage(socket, request, requestLimit, Deadline::never())) {
        if (!reply(socket, request)) return 1;
        if (mode == "deaf") hang();  // takes no further request
    }
    return 0;
}
