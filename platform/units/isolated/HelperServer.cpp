/*
 * Runs inside the helper process on two threads: one takes control requests from the socket and
 * answers them in order, the other renders a run of units each time the host raises the request
 * counter in shared memory. A unit is created on the control thread and handed to the renderer
 * through `rendering_`, a table of atomic pointers, and is taken back the same way before it is
 * destroyed. `settle` is the fence between the two: the control thread waits there for blocks
 * already asked for before it changes or drops what they may be using. Parameter values, clock,
 * marks of who is at work and audio go through the shared block.
 */
#include "platform/units/isolated/HelperServer.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/units/isolated/HostedUnits.h"
#include "platform/units/isolated/Placement.h"

namespace tb::platform::isolated {

namespace {

// Success is written as a record too, with no description and code 0, so an answer that has more
// to say continues after it in either case.
void writeOptionalError(Writer& out, const std::optional<Error>& error) {
    writeError(out, error ? std::optional(error->description) : std::nullopt, error ? error->code : 0,
               error ? error->detail : std::string());
}

}  // namespace

namespace {
// A signal handler is given no object to work on, so it finds the block here. It holds one block
// per process: a second server would take over the crash reports of the first.
SharedBlock* crashingBlock = nullptr;
}  // namespace

// The marks are cleared before the handlers go in, so a crash before any unit has worked names
// nobody (-1).
HelperServer::HelperServer(SharedBlock& block, int socket) : block_(block), socket_(socket) {
    block_.working.store(-1);
    block_.crashed.store(-1);
    sayWhereCrashesCome();
}

void HelperServer::sayWhereCrashesCome() {
    crashingBlock = &block_;
    struct sigaction action {};
    action.sa_handler = &HelperServer::crashed;
    // SA_RESETHAND puts the default action back on entry and SA_NODEFER leaves the signal
    // unblocked, so the `raise` in `crashed` ends the process at once, with the signal that struck
    // as its exit reason.
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(signal, &action, nullptr);
}

void HelperServer::crashed(int signal) {
    // Only atomics and system calls here: the process is in an unknown state.
    SharedBlock& b = *crashingBlock;
    // A fault is handled on the thread that caused it, so the thread id tells which mark to read.
    // The render thread's mark is a position in the run and is translated: `running` 2 with member
    // 5 in `run[2]` reports 5. It is checked against `maxRun` first, and -1, between units, stays
    // -1. Other threads use `working`, which holds a member already.
    const bool rendering = gettid() == b.renderThread.load();
    const int32_t entry = b.running.load();
    const int32_t member = rendering ? (entry >= 0 && uint32_t(entry) < maxRun ? int32_t(b.run[entry].member) : -1)
                                     : b.working.load();
    b.crashed.store(member);
    raise(signal);
}

void HelperServer::serve() {
    std::thread renderer(&HelperServer::renderLoop, this);
    renderer.detach();  // it waits on the block until the process ends
    // The hello waits for the render thread's id, so a host that has received it finds the id in
    // the block. The loop covers a wait that returns with the value still 0.
    for (int32_t seen = 0; (seen = block_.renderThread.load()) == 0;) block_.renderThread.wait(seen);
    if (!sendMessage(socket_, Message{Op::hello, 0, {}}, Deadline::never())) return;
    Message message;
    while (receiveMessage(socket_, message, requestLimit, Deadline::never())) {
        // The sequence number goes back unchanged, which lets the caller match the answer to its
        // request.
        const Message reply{message.op, message.sequence, answer(message)};
        if (!sendMessage(socket_, reply, Deadline::never())) break;
    }
}

void HelperServer::settle() const {
    // Blocks asked for later, while this waits, may be done by the time it looks.
    const uint32_t asked = block_.request.load();
    // The signed difference keeps the order right when the counters wrap: with `asked` 2 and
    // `done` 0xFFFFFFFF it is -3, so three blocks are still to come.
    for (uint32_t done = block_.done.load(); int32_t(done - asked) < 0; done = block_.done.load()) {
        // The render thread wakes sleepers on `done` only when `hostAsleep` is set, so this wait
        // may get no wake-up. It looks again after 10 ms at the latest.
        const timespec wait{0, 10'000'000};
        futexWait(block_.done, done, &wait);
    }
}

Bytes HelperServer::answer(const Message& message) {
    Reader in(message.payload);
    const uint32_t index = in.u32();
    // Each request begins with the index of a place. One without it, or out of range, gets an
    // empty answer.
    if (!in.ok() || index >= maxMembers) return {};
    Member& member = members_[index];
    if (message.op == Op::add) return add(index, in);
    if (message.op == Op::remove) {
        remove(index);
        return {};
    }
    if (!member.unit) {
        Writer out;
        writeOptionalError(out, Error{"The helper holds no such plug-in.", status::invalidElement});
        return out.take();
    }
    return control(message.op, member, index, in);
}

Bytes HelperServer::add(uint32_t index, Reader& in) {
    const std::string format = in.text();
    const std::string identifier = in.text();
    const std::string searchPath = in.text();
    Writer out;
    std::optional<Error> error;
    if (!in.ok()) error = Error{"The request to start a plug-in cannot be read.", status::paramError};
    else if (members_[index].unit) error = Error{"The place for the plug-in is taken.", status::invalidElement};
    std::shared_ptr<Unit> unit;
    if (!error) unit = makeHostedUnit(format, identifier, searchPath, error);
    if (!unit && !error) error = Error{"The plug-in could not be started.", status::failedInitialization};
    writeOptionalError(out, error);
    if (error) {
        out.u32(0);
        return out.take();
    }
    Member& member = members_[index];
    member.unit = unit;
    unit->setWorkMark(&block_.working, int32_t(index));
    bindClock(*unit);
    if (unit->inputBusCount() > 0) unit->setInputCallback(&HelperServer::runInput, this);
    const std::vector<Parameter> parameters = unit->parameters();
    // Only ids below `maxControls` have a slot in the shared section. Higher ones are still listed
    // in the answer, but their values are not published.
    for (const Parameter& p : parameters)
        if (p.id < maxControls) member.published.push_back(p.id);
    publish(index, member);
    // The place may have held another unit, whose requests must not pass for this one's.
    block_.members[index].hostRequests.store(0);
    // From here on the render thread may pick the unit up, so the work mark, clock, input and
    // `published` list have to be in place before this store.
    rendering_[index].store(&member);
    out.u32(uint32_t(parameters.size()));
    for (const Parameter& p : parameters)
        out.u32(p.id).text(p.name).f64(p.minimum).f64(p.maximum).f64(p.defaultValue).text(p.unit)
            .u32(uint32_t(p.scale));
    return out.take();
}

void HelperServer::remove(uint32_t index) {
    // The pointer goes first, so later blocks find the place empty; `settle` then waits out a
    // block that may have loaded it already. Destroying the unit before both would pull it from
    // under the render thread.
    rendering_[index].store(nullptr);
    settle();
    Member& member = members_[index];
    member.editor.reset();  // the interface goes before its unit
    member = Member{};
}

// Runs on the control thread for a place that holds a unit. State, format and initialization
// changes call `settle` first, which covers the blocks asked for by then and does not hold off
// later ones. Parameter and program changes do not wait for a block.
Bytes HelperServer::control(Op op, Member& member, uint32_t index, Reader& in) {
    Unit& unit = *member.unit;
    Writer out;
    switch (op) {
    case Op::fullState:
        // The answer is the bare property list, without an error record in front.
        return toBinaryPropertyList(Property(unit.fullState()));
    case Op::setFullState: {
        std::string why;
        auto parsed = parsePropertyList(in.bytes(), why);
        std::optional<Error> error;
        settle();
        if (!parsed || !parsed->get<PropertyDict>())
            error = Error{"The state sent to the plug-in cannot be read.", status::paramError};
        else
            error = unit.setFullState(*parsed->get<PropertyDict>());
        // Published after a failure too, so the host reads the values the unit has now, whatever
        // became of the state.
        publish(index, member);
        writeOptionalError(out, error);
        break;
    }
    case Op::format: {
        const bool input = in.u32() != 0;
        const uint32_t bus = in.u32();
        const double rate = in.f64();
        const uint32_t channels = in.u32();
        settle();
        std::optional<Error> error =
            !in.ok() ? Error{"The format cannot be read.", status::paramError}
                     : (input ? unit.setInputFormat(bus, rate, channels) : unit.setOutputFormat(bus, rate, channels));
        writeOptionalError(out, error);
        break;
    }
    case Op::initialize:
        settle();
        out.i32(unit.initialize());
        publish(index, member);
        break;
    case Op::uninitialize:
        settle();
        unit.uninitialize();
        break;
    case Op::setParameter: {
        const uint32_t id = in.u32();
        const double value = in.f64();
        if (in.ok()) unit.setParameter(id, float(value));
        publish(index, member);
        break;
    }
    case Op::editorAvailable:
        if (!member.editor)
            unit.requestEditor([&member](std::shared_ptr<EditorView> view) {
                member.editor = std::dynamic_pointer_cast<EmbeddableEditor>(view);
            });
        out.u32(member.editor ? 1 : 0);
        break;
    case Op::editorOpen: {
        // Window ids travel as two 32-bit halves, the low one first: 0x100000002 arrives as 2,
        // then 1. The widget goes back the same way.
        uint64_t parent = in.u32();
        parent |= uint64_t(in.u32()) << 32;
        std::optional<Error> error;
        if (!member.editor) error = Error{"The plug-in has no interface of its own.", status::invalidProperty};
        else error = member.editor->embed(parent);
        member.embedded = !error;
        if (member.editor) member.editor->onEdited = [&member] { ++member.edits; };
        writeOptionalError(out, error);
        if (!error) {
            const uint64_t widget = member.editor->widget();
            out.u32(uint32_t(widget)).u32(uint32_t(widget >> 32));
            out.i32(member.editor->width()).i32(member.editor->height());
        }
        break;
    }
    case Op::editorIdle: {
        const bool open = member.editor && member.embedded && member.editor->idle();
        publish(index, member);  // what the interface wrote
        out.u32(open ? 1 : 0);
        out.i32(member.editor ? member.editor->width() : 0).i32(member.editor ? member.editor->height() : 0);
        // A running total that is not reset here, so the host learns of new edits by comparing it
        // with the previous answer.
        out.u32(member.edits);
        break;
    }
    case Op::editorClose:
        // The view is dropped, not hidden; the next `editorAvailable` asks the unit for a new one.
        member.editor.reset();
        member.embedded = false;
        break;
    case Op::latency:
        out.u32(unit.latency());
        break;
    case Op::programs: {
        const std::vector<UnitProgram> programs = unit.programs();
        out.u32(uint32_t(programs.size()));
        for (const UnitProgram& p : programs) out.text(p.bank).text(p.name);
        break;
    }
    case Op::selectProgram: {
        const uint32_t program = in.u32();
        if (in.ok()) unit.selectProgram(program);
        publish(index, member);
        break;
    }
    case Op::setOffline: {
        const uint32_t offline = in.u32();
        if (in.ok()) unit.setOffline(offline != 0);
        break;
    }
    // `answer` deals with add and remove before it comes here. A hello for a held unit gets an
    // empty answer.
    case Op::hello:
    case Op::add:
    case Op::remove:
        break;
    }
    return out.take();
}

void HelperServer::bindClock(Unit& unit) {
    unit.setMusicalContextQuery([this](double* tempo, double* numerator, long* denominator, double* beat,
                                       long* offset, double* downbeat) {
        // A reference into shared memory, not a copy: the unit gets what the block holds at the
        // moment it asks. Each result is optional, and a null pointer is skipped.
        const ClockSnapshot& c = block_.clock;
        if (!c.hasContext) return false;
        if (tempo) *tempo = c.tempo;
        if (numerator) *numerator = c.numerator;
        if (denominator) *denominator = c.denominator;
        if (beat) *beat = c.beat;
        if (offset) *offset = c.offsetToNextBeat;
        if (downbeat) *downbeat = c.downbeat;
        return true;
    });
    unit.setTransportStateQuery([this](uint32_t* flags, double* sample, double* cycleStart, double* cycleEnd) {
        const ClockSnapshot& c = block_.clock;
        if (!c.hasTransport) return false;
        if (flags) *flags = c.transportFlags;
        if (sample) *sample = c.sample;
        if (cycleStart) *cycleStart = c.cycleStart;
        if (cycleEnd) *cycleEnd = c.cycleEnd;
        return true;
    });
}

// Called from both threads. The values are atomic, and `published` is filled before the unit
// reaches the renderer and dropped after it has been taken back, so neither side needs a lock.
void HelperServer::publish(uint32_t index, const Member& member) {
    MemberSection& section = block_.members[index];
    for (uint32_t id : member.published) section.controls[id].store(member.unit->parameter(id));
}

// An effect's input: the signal the run has come to, as the host's engine hands it over.
Status HelperServer::runInput(void* context, RenderFlags*, const TimeStamp* time, uint32_t, uint32_t frames,
                              BufferList* list) {
    auto* self = static_cast<HelperServer*>(context);
    const SharedBlock& b = self->block_;
    // A unit may pull its input in slices, placed by their distance from the block's start. In a
    // block of 512 frames at sample 48000, a slice of 256 at 48256 gives 256 and just fits; 257
    // frames would be refused. Writing the test as `!(at >= 0)` also refuses a NaN.
    const double at = time ? time->sampleTime - b.time.sampleTime : 0;
    if (!list || list->count < 2 || !(at >= 0) || at + frames > b.frames) return status::paramError;
    const uint32_t offset = uint32_t(at);
    for (int c = 0; c < 2; ++c) {
        AudioBuffer& buffer = list->buffers[c];
        // Without a buffer of its own the unit gets a pointer into the signal itself and nothing
        // is copied, so its output may later turn out to be `signal_`.
        if (!buffer.data) buffer.data = &self->signal_[c][offset];
        else std::memcpy(buffer.data, &self->signal_[c][offset], frames * sizeof(float));
        buffer.bytes = frames * sizeof(float);
    }
    return status::ok;
}

void HelperServer::renderLoop() {
    block_.renderThread.store(int32_t(gettid()));
    block_.renderThread.notify_all();
    Placement placement;
    uint32_t seen = 0;  // the host asks for nothing before the hello
    for (;;) {
        const uint32_t asked = block_.request.load();
        if (asked == seen) {
            // The wait returns at once if the counter has moved on from `seen`, so a request made
            // since the load above is not slept through.
            futexWait(block_.request, seen, nullptr);
            continue;
        }
        // Takes the newest number, so requests that piled up are met by one render: from 3 to 5,
        // `done` goes straight to 5.
        seen = asked;
        placement.follow(block_.nearCpu, block_.hostPriority, block_.moves.load());
        renderRun();
        // Stored after the output, flags and statuses, which the host may read once it sees the
        // number, and before `hostAsleep` is looked at: the other way round, a host falling asleep
        // in between would get no wake-up. The exchange clears the flag, and an awake host costs
        // no system call.
        block_.done.store(seen);
        if (block_.hostAsleep.exchange(0)) futexWake(block_.done);
    }
}

void HelperServer::renderRun() {
    SharedBlock& b = block_;
    const int64_t began = monotonicNanoseconds();
    // The count comes from shared memory and is cut to what the buffers here hold.
    const uint32_t frames = std::min(b.frames, maxFrames);
    const uint32_t bytes = frames * uint32_t(sizeof(float));
    for (int c = 0; c < 2; ++c) std::memcpy(signal_[c], b.input[c], bytes);
    // Each unit that succeeds decides this anew, so the last one counts. If none does, the input
    // passes through and is not called silent.
    bool silent = false;
    for (uint32_t i = 0; i < std::min(b.runLength, maxRun); ++i) {
        RunEntry& entry = b.run[i];
        Member* member = entry.member < maxMembers ? rendering_[entry.member].load() : nullptr;
        if (!member) {
            // An empty place does not end the run: the signal goes on unchanged to the next entry.
            entry.status = status::invalidElement;
            continue;
        }
        b.running.store(int32_t(i));
        Unit& unit = *member->unit;
        const MemberSection& section = b.members[entry.member];
        // Events are handed over before the render they belong to, with offsets into this block.
        // The counts are bounded by the arrays' sizes.
        for (uint32_t e = 0; e < std::min(section.midiCount, maxMidi); ++e) {
            const MidiEvent& event = section.midi[e];
            unit.midiEvent(event.status, event.data1, event.data2, event.offset);
        }
        for (uint32_t e = 0; e < std::min(section.parameterCount, maxParameterEvents); ++e) {
            const ParameterEvent& event = section.parameterEvents[e];
            unit.parameterEvent(event.id, event.value, event.offset);
        }
        BufferListStorage<2> output;
        for (int c = 0; c < 2; ++c) output.buffers[c] = {1, bytes, scratch_[c]};
        RenderFlags flags = 0;
        entry.status = unit.render(&flags, b.time, 0, frames, output.list);
        // Bits are added to those the host has not taken yet; a plain store would lose them.
        if (const uint32_t asked = unit.takeHostRequests()) b.members[entry.member].hostRequests.fetch_or(asked);
        if (entry.status == status::ok) {
            // As the engine takes a unit's output into its strip.
            silent = true;
            for (int c = 0; c < 2; ++c) {
                const AudioBuffer& out = output.buffers[c];
                // A channel flagged silent, missing or shorter than the block becomes zeros, so no
                // stale signal reaches the next unit.
                if ((flags & renderFlag::outputIsSilence) || !out.data || out.bytes < bytes) {
                    std::memset(signal_[c], 0, bytes);
                    continue;
                }
                silent = false;
                // The unit may have handed back the signal's own memory, or a place inside it;
                // `memmove` allows the overlap.
                if (out.data != signal_[c]) std::memmove(signal_[c], out.data, bytes);
            }
        }
        publish(entry.member, *member);
    }
    // No unit is at work any more, so a crash while the output is copied is blamed on none.
    b.running.store(-1);
    for (int c = 0; c < 2; ++c) std::memcpy(b.output[c], signal_[c], bytes);
    b.flags = silent ? renderFlag::outputIsSilence : 0;
    b.renderNanoseconds = monotonicNanoseconds() - began;
}

}  // namespace tb::platform::isolated
