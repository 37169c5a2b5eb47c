#include "platform/units/isolated/IsolatedUnit.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/units/isolated/HelperProcess.h"
#include "platform/units/isolated/SharedBlock.h"

namespace tb::platform::isolated {

namespace {

constexpr int startTimeoutMs = 30000;  // as long as the rack waits for a load
constexpr int stateTimeoutMs = 30000;  // a sampler may read its samples while restoring
constexpr int callTimeoutMs = 5000;
constexpr int editorTimeoutMs = 3000;  // the main thread waits: a stuck interface ends its helper
constexpr int exitWaitMs = 500;

std::string quoted(const std::string& name) { return "\xE2\x80\x9C" + name + "\xE2\x80\x9D"; }

}  // namespace

std::shared_ptr<IsolatedUnit> IsolatedUnit::create(const UnitSpec& spec, std::optional<Error>& error) {
    std::shared_ptr<IsolatedUnit> unit(new IsolatedUnit(spec));
    if (!unit->start(error)) return nullptr;
    return unit;
}

IsolatedUnit::IsolatedUnit(UnitSpec spec)
    : Unit(spec.inputBuses, spec.outputBuses), spec_(std::move(spec)),
      silence_(SharedBlock::maxFrames, 0.f) {}

bool IsolatedUnit::start(std::optional<Error>& error) {
    const Error failed{"The plug-in " + quoted(spec_.name) + " could not be started.",
                       status::failedInitialization};
    const std::string program = helperProgram();
    if (program.empty()) {
        error = Error{failed.description + " (tonebench-unit-host is missing)", failed.code};
        return false;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = failed;
        return false;
    }
    socket_ = pair[0];
    int memory = memfd_create("tonebench-unit", MFD_CLOEXEC);
    void* mapped = MAP_FAILED;
    if (memory >= 0 && ftruncate(memory, sizeof(SharedBlock)) == 0)
        mapped = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    if (mapped == MAP_FAILED) {
        if (memory >= 0) close(memory);
        close(pair[1]);
        error = Error{"Not enough memory to start the plug-in " + quoted(spec_.name) + ".", status::memFull};
        return false;
    }
    // Touched now, so the audio thread never takes a page fault on it.
    std::memset(mapped, 0, sizeof(SharedBlock));
    block_ = new (mapped) SharedBlock();

    std::vector<std::string> arguments{spec_.identifier};
    if (spec_.lv2Path) arguments.push_back("--lv2-path=" + *spec_.lv2Path);
    std::string why;
    process_ = HelperProcess::start(program, arguments, pair[1], memory, [this] { helperExited(); }, why);
    close(pair[1]);
    close(memory);
    if (!process_) {
        error = Error{failed.description + " (" + why + ")", failed.code};
        return false;
    }
    Message hello;
    if (!receiveMessage(socket_, hello, startTimeoutMs) || hello.op != Op::hello) {
        error = failed;
        return false;
    }
    Reader reader(hello.payload);
    DecodedError refused = readError(reader);
    if (!reader.ok() || refused.present) {
        error = reader.ok() ? Error{refused.description, refused.code} : failed;
        return false;
    }
    const uint32_t count = reader.u32();
    for (uint32_t i = 0; i < count && reader.ok() && i < SharedBlock::maxControls; ++i) {
        Parameter p;
        p.id = reader.u32();
        p.name = reader.text();
        p.minimum = float(reader.f64());
        p.maximum = float(reader.f64());
        p.defaultValue = float(reader.f64());
        p.unit = reader.text();
        parameters_.push_back(std::move(p));
    }
    if (!reader.ok()) {
        error = failed;
        return false;
    }
    return true;
}

IsolatedUnit::~IsolatedUnit() {
    // A closed connection asks the helper to quit; one that does not is ended.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
    if (process_ && !process_->waitForExit(exitWaitMs)) process_->kill();
    process_.reset();
    if (socket_ >= 0) close(socket_);
    if (block_) {
        block_->~SharedBlock();
        munmap(block_, sizeof(SharedBlock));
    }
}

int IsolatedUnit::helperPid() const { return process_ ? int(process_->pid()) : 0; }

void IsolatedUnit::helperExited() {
    dead_.store(true);
    futexWake(block_->done);  // a render waiting for it stops waiting
    postInvalidation();
}

Error IsolatedUnit::gone() const {
    return Error{"The plug-in " + quoted(spec_.name) + " stopped responding.", status::instanceInvalidated};
}

std::optional<Bytes> IsolatedUnit::call(Op op, const Bytes& payload, int timeoutMs) const {
    std::lock_guard lock(callMutex_);
    if (dead_.load()) return std::nullopt;
    Message answer;
    if (sendMessage(socket_, op, payload) && receiveMessage(socket_, answer, timeoutMs) && answer.op == op)
        return std::move(answer.payload);
    // Out of step or not answering: a helper in that state is of no further use.
    process_->kill();
    return std::nullopt;
}

// ---- Object interface.

PropertyDict IsolatedUnit::fullState() const {
    if (auto answer = call(Op::fullState, {}, stateTimeoutMs)) {
        std::string why;
        auto parsed = parsePropertyList(*answer, why);
        if (parsed && parsed->get<PropertyDict>()) {
            std::lock_guard lock(callMutex_);
            lastState_ = *parsed->get<PropertyDict>();
            haveState_ = true;
        }
    }
    std::lock_guard lock(callMutex_);
    return haveState_ ? lastState_ : Unit::fullState();
}

std::optional<Error> IsolatedUnit::refusal(Reader& reader) const {
    const DecodedError refused = readError(reader);
    if (!reader.ok()) return gone();
    if (refused.present) return Error{refused.description, refused.code};
    return std::nullopt;
}

std::optional<Error> IsolatedUnit::setFullState(const PropertyDict& state) {
    auto answer = call(Op::setFullState, Writer().bytes(toBinaryPropertyList(Property(state))).take(),
                       stateTimeoutMs);
    if (!answer) return gone();
    Reader reader(*answer);
    if (auto refused = refusal(reader)) return refused;
    std::lock_guard lock(callMutex_);
    lastState_ = state;
    haveState_ = true;
    return std::nullopt;
}

float IsolatedUnit::parameter(uint32_t id) const {
    return id < SharedBlock::maxControls ? block_->controls[id].load() : 0.f;
}

void IsolatedUnit::setParameter(uint32_t id, float value) {
    call(Op::setParameter, Writer().u32(id).f64(value).take(), callTimeoutMs);
}

std::optional<Error> IsolatedUnit::acceptFormat(bool input, uint32_t bus, double rate,
                                                uint32_t channels) {
    if (auto e = Unit::acceptFormat(input, bus, rate, channels)) return e;
    auto answer = call(Op::format, Writer().u32(input).u32(bus).f64(rate).u32(channels).take(),
                       callTimeoutMs);
    if (!answer) return gone();
    Reader reader(*answer);
    if (auto refused = refusal(reader)) return refused;
    return std::nullopt;
}

Status IsolatedUnit::prepare() {
    auto answer = call(Op::initialize, {}, callTimeoutMs);  // the main thread waits
    if (!answer) return status::instanceInvalidated;
    Reader reader(*answer);
    Status s = reader.i32();
    if (!reader.ok()) return status::instanceInvalidated;
    // A helper still on a block of an earlier run is waited for like a late one.
    sent_ = block_->request.load();
    behind_ = block_->done.load() != sent_;
    behindSince_ = monotonicNanoseconds();
    return s;
}

void IsolatedUnit::setOffline(bool offline) {
    offline_.store(offline);
    call(Op::setOffline, Writer().u32(offline ? 1 : 0).take(), callTimeoutMs);
}

void IsolatedUnit::release() { call(Op::uninitialize, {}, callTimeoutMs); }

// ---- The plug-in's own interface.

void IsolatedUnit::requestEditor(std::function<void(std::shared_ptr<EditorView>)> answer) {
    auto reply = call(Op::editorAvailable, {}, editorTimeoutMs);
    const Bytes body = reply.value_or(Bytes{});  // the reader keeps a view of it
    Reader reader(body);
    const bool available = reply && reader.u32() != 0 && reader.ok();
    answer(available ? std::make_shared<IsolatedEditor>(shared_from_this()) : nullptr);
}

std::optional<Error> IsolatedUnit::openEditor(uint64_t parent, EditorGeometry& geometry) {
    Writer request;
    request.u32(uint32_t(parent)).u32(uint32_t(parent >> 32));
    auto answer = call(Op::editorOpen, request.take(), startTimeoutMs);
    if (!answer) return gone();
    Reader reader(*answer);
    if (auto refused = refusal(reader)) return refused;
    geometry.widget = reader.u32();
    geometry.widget |= uint64_t(reader.u32()) << 32;
    geometry.width = reader.i32();
    geometry.height = reader.i32();
    if (!reader.ok()) return gone();
    return std::nullopt;
}

bool IsolatedUnit::idleEditor(EditorGeometry& geometry) {
    auto answer = call(Op::editorIdle, {}, editorTimeoutMs);
    if (!answer) return false;
    Reader reader(*answer);
    const bool open = reader.u32() != 0;
    const int width = reader.i32();
    const int height = reader.i32();
    if (!reader.ok()) return false;
    geometry.width = width;
    geometry.height = height;
    return open;
}

void IsolatedUnit::closeEditor() { call(Op::editorClose, {}, editorTimeoutMs); }

IsolatedEditor::IsolatedEditor(std::shared_ptr<IsolatedUnit> unit) : unit_(std::move(unit)) {}

IsolatedEditor::~IsolatedEditor() {
    if (!embedded_) return;
    if (auto unit = unit_.lock()) unit->closeEditor();
}

std::optional<Error> IsolatedEditor::embed(uint64_t parent) {
    if (embedded_) return std::nullopt;
    auto unit = unit_.lock();
    if (!unit) return Error{"The plug-in is gone.", status::invalidProperty};
    if (auto error = unit->openEditor(parent, geometry_)) return error;
    embedded_ = true;
    return std::nullopt;
}

bool IsolatedEditor::idle() {
    auto unit = unit_.lock();
    if (!embedded_ || !unit) return false;
    EditorGeometry now = geometry_;
    if (!unit->idleEditor(now)) return false;
    if ((now.width != geometry_.width || now.height != geometry_.height) && now.width > 0) {
        geometry_.width = now.width;
        geometry_.height = now.height;
        if (onResize) onResize(now.width, now.height);
    }
    return true;
}

// ---- Render.

Status IsolatedUnit::renderSilence(uint32_t channels, uint32_t frames, BufferList& list,
                                   RenderFlags* flags) {
    for (uint32_t c = 0; c < channels; ++c) {
        AudioBuffer& b = list.buffers[c];
        if (!b.data) b.data = silence_.data();
        else std::memset(b.data, 0, frames * sizeof(float));
        b.bytes = frames * sizeof(float);
    }
    if (flags) *flags |= renderFlag::outputIsSilence;
    return status::ok;
}

void IsolatedUnit::writeRequest(const TimeStamp& time, uint32_t frames, int32_t nearCpu) {
    SharedBlock& b = *block_;
    b.frames = frames;
    b.nearCpu = nearCpu;
    b.time = time;
    ClockSnapshot& c = b.clock;
    c.hasContext = musicalContext(&c.tempo, &c.numerator, &c.denominator, &c.beat,
                                  &c.offsetToNextBeat, &c.downbeat);
    c.hasTransport = transportState(&c.transportFlags, &c.sample, &c.cycleStart, &c.cycleEnd);
    uint32_t count = 0;
    while (count < SharedBlock::maxMidi && popMidi(b.midi[count])) ++count;
    b.midiCount = count;
}

Status IsolatedUnit::render(RenderFlags* flags, const TimeStamp& time, uint32_t bus, uint32_t frames,
                            BufferList& list) {
    if (!initialized()) return status::uninitialized;
    if (bus != 0 || list.count == 0 || !list.buffers) return status::paramError;
    const uint32_t channels = std::min<uint32_t>(list.count, 2);
    for (uint32_t c = 0; c < channels; ++c) {
        const AudioBuffer& b = list.buffers[c];
        if (!b.data && frames > SharedBlock::maxFrames) return status::tooManyFramesToProcess;
        if (b.data && b.bytes < frames * sizeof(float)) return status::paramError;
    }
    // Longer blocks than the helper takes are split; they only come with buffers given.
    for (uint32_t offset = 0; offset < frames;) {
        const uint32_t chunk = std::min(frames - offset, SharedBlock::maxFrames);
        BufferListStorage<2> part;
        for (uint32_t c = 0; c < channels; ++c) {
            auto* data = static_cast<float*>(list.buffers[c].data);
            part.buffers[c] = {1, chunk * uint32_t(sizeof(float)), data ? data + offset : nullptr};
        }
        part.list.count = channels;
        TimeStamp at = time;
        at.sampleTime += offset;
        sendBlock(at, chunk, sched_getcpu());
        if (Status s = finishRender(flags, chunk, part.list)) return s;
        for (uint32_t c = 0; c < channels; ++c) {
            if (!list.buffers[c].data) list.buffers[c].data = part.buffers[c].data;
            list.buffers[c].bytes = frames * sizeof(float);
        }
        offset += chunk;
    }
    return status::ok;
}

Status IsolatedUnit::pullInto(const TimeStamp& time, uint32_t frames) {
    SharedBlock& b = *block_;
    if (inputBusCount() == 0) return status::ok;
    if (!hasInputCallback()) {
        std::memset(b.input, 0, sizeof b.input);
        return status::ok;
    }
    BufferListStorage<2> input;
    for (auto& buffer : input.buffers) buffer = {1, frames * uint32_t(sizeof(float)), nullptr};
    RenderFlags inputFlags = 0;
    if (Status s = pullInput(&inputFlags, time, frames, input.list)) return s;
    for (int c = 0; c < 2; ++c) {
        const void* data = input.buffers[c].data;
        if (!data) return status::paramError;
        std::memcpy(b.input[c], data, frames * sizeof(float));
    }
    return status::ok;
}

bool IsolatedUnit::startRender(const TimeStamp& time, uint32_t frames) { return sendBlock(time, frames, -1); }

bool IsolatedUnit::sendBlock(const TimeStamp& time, uint32_t frames, int32_t nearCpu) {
    auto fail = [this](Status s) {
        pending_ = Pending::failed;
        failure_ = s;
        return true;
    };
    if (frames == 0 || frames > SharedBlock::maxFrames) return false;  // render() deals with it
    if (!initialized()) return fail(status::uninitialized);
    if (dead_.load()) return fail(status::instanceInvalidated);
    const int64_t now = monotonicNanoseconds();
    if (behind_) {
        if (block_->done.load() != sent_) {
            if (now - behindSince_ > hangLimitNs) {
                // Hung: end it now, so that it spins on no processor until the slot goes.
                if (!hungReported_) process_->killNow();
                hungReported_ = true;
                return fail(status::instanceInvalidated);
            }
            missed_.fetch_add(1);
            pending_ = Pending::silence;
            return true;
        }
        behind_ = false;
    }
    if (Status s = pullInto(time, frames)) return fail(s);
    writeRequest(time, frames, nearCpu);
    near_ = nearCpu >= 0;
    block_->request.store(++sent_);
    futexWake(block_->request);
    startedAt_ = now;
    pending_ = Pending::waiting;
    return true;
}

Status IsolatedUnit::finishRender(RenderFlags* flags, uint32_t frames, BufferList& list) {
    const Pending pending = std::exchange(pending_, Pending::none);
    SharedBlock& b = *block_;
    const uint32_t channels = std::min<uint32_t>(list.count, 2);
    bool usable = list.buffers && channels > 0 && frames <= SharedBlock::maxFrames;
    for (uint32_t c = 0; usable && c < channels; ++c)
        usable = !list.buffers[c].data || list.buffers[c].bytes >= frames * sizeof(float);
    if (pending == Pending::none) return status::illegalOperation;
    if (pending == Pending::failed) return failure_;
    if (!usable || pending == Pending::silence) {
        if (pending == Pending::waiting) {  // the block goes on without anyone waiting
            behind_ = true;
            behindSince_ = startedAt_;
        }
        return usable ? renderSilence(channels, frames, list, flags) : status::paramError;
    }

    const bool offline = offline_.load();
    const int64_t deadline = startedAt_ + (offline ? offlineLimitNs
                                                   : int64_t(deadline_.load() * 1e9 * frames / sampleRate()));
    // A helper on this processor cannot answer while this thread spins.
    if (!near_ && spin_.spin()) {
        const int64_t spinUntil = std::min(deadline, monotonicNanoseconds() + spinNs);
        while (b.done.load() != sent_ && monotonicNanoseconds() < spinUntil) cpuRelax();
        spin_.spun(b.done.load() == sent_);
    }
    for (;;) {
        const uint32_t done = b.done.load();
        if (done == sent_) break;
        if (dead_.load()) return status::instanceInvalidated;
        const int64_t left = deadline - monotonicNanoseconds();
        if (left <= 0 && offline) {
            hungReported_ = true;
            process_->killNow();
            return status::instanceInvalidated;
        }
        if (left <= 0) {
            behind_ = true;
            behindSince_ = startedAt_;
            missed_.fetch_add(1);
            return renderSilence(channels, frames, list, flags);
        }
        const timespec wait{time_t(left / 1000000000), long(left % 1000000000)};
        futexWait(b.done, done, &wait);
    }

    if (b.status != status::ok) return b.status;
    if (flags) *flags |= b.flags & renderFlag::outputIsSilence;
    for (uint32_t c = 0; c < channels; ++c) {
        AudioBuffer& out = list.buffers[c];
        if (!out.data) out.data = b.output[c];
        else std::memcpy(out.data, b.output[c], frames * sizeof(float));
        out.bytes = frames * sizeof(float);
    }
    return status::ok;
}

}  // namespace tb::platform::isolated
