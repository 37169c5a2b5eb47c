#pragma once
// The helper program's side of the connection: the units it holds for its host, the
// answers to the host's calls (main thread), and the render thread that renders a run
// of them whenever the host raises the request word, each unit's output the next
// one's input, then raises the done word.
#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/units/Unit.h"
#include "platform/units/isolated/Channel.h"
#include "platform/units/isolated/SharedBlock.h"

namespace tb::platform::isolated {

class HelperServer {
public:
    HelperServer(SharedBlock& block, int socket);
    // Answers calls until the host closes the connection. Main thread.
    void serve();

private:
    struct Member {
        std::shared_ptr<Unit> unit;
        std::vector<uint32_t> published;  // the parameter ids, in the unit's place
        std::shared_ptr<EmbeddableEditor> editor;
        bool embedded = false;
        uint32_t edits = 0;  // made in the editor, told to the host with each idle
    };

    Bytes answer(const Message& message);
    Bytes control(Op op, Member& member, uint32_t index, Reader& in);
    Bytes add(uint32_t index, Reader& in);
    void remove(uint32_t index);
    // Waits until the render thread has finished every block asked for so far, so
    // that a unit can be changed or freed that such a block may still be rendering.
    void settle() const;
    void bindClock(Unit& unit);
    void publish(uint32_t index, const Member& member);

    void renderLoop();
    void renderRun();
    // On a crash: says which member's code it came in, then dies of it.
    static void crashed(int signal);
    void sayWhereCrashesCome();
    static Status runInput(void* context, RenderFlags* flags, const TimeStamp* time, uint32_t bus,
                           uint32_t frames, BufferList* list);

    SharedBlock& block_;
    const int socket_;
    std::array<Member, maxMembers> members_;  // main thread
    // What the render thread renders, set once a unit is ready and cleared before it goes.
    std::array<std::atomic<Member*>, maxMembers> rendering_{};

    // Render thread: the signal along the run, and what each unit renders into.
    float signal_[2][maxFrames] = {};
    float scratch_[2][maxFrames] = {};
};

}  // namespace tb::platform::isolated
