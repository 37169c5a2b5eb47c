// tonebench-unit-host: runs one LV2 plug-in for a host, in a process of its own.
//
//   tonebench-unit-host <plug-in URI> [--lv2-path=<bundle locations>]
//
// File descriptor 3 is the control connection, 4 the shared memory (both made by the
// host). The main thread answers control calls; a render thread renders one block
// whenever the host raises the request word, then raises the done word. The helper
// quits when the connection closes, or dies with its host.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/units/isolated/Channel.h"
#include "platform/units/isolated/Placement.h"
#include "platform/units/isolated/SharedBlock.h"
#include "platform/units/lv2/Lv2Scan.h"
#include "platform/units/lv2/Lv2Ui.h"
#include "platform/units/lv2/Lv2Unit.h"

namespace tb::platform::isolated {
namespace {

constexpr int controlSocket = 3;
constexpr int sharedMemory = 4;

class Session {
public:
    Session(SharedBlock& block, std::shared_ptr<lv2::Lv2Unit> unit)
        : block_(block), unit_(std::move(unit)) {
        bindClock();
        if (unit_->inputBusCount() > 0) unit_->setInputCallback(&Session::input, this);
        publishControls();
    }

    // Until the host closes the connection.
    void serve() {
        std::thread renderer(&Session::renderLoop, this);
        renderer.detach();  // it waits on the block until the process ends
        Message message;
        while (receiveMessage(controlSocket, message, -1))
            if (!sendMessage(controlSocket, message.op, answer(message))) break;
    }

private:
    Bytes answer(const Message& message) {
        Reader in(message.payload);
        Writer out;
        switch (message.op) {
        case Op::fullState:
            return toBinaryPropertyList(Property(unit_->fullState()));
        case Op::setFullState: {
            std::string why;
            auto parsed = parsePropertyList(in.bytes(), why);
            std::optional<Error> error;
            if (!parsed || !parsed->get<PropertyDict>())
                error = Error{"The state sent to the plug-in cannot be read.", status::paramError};
            else
                error = unit_->setFullState(*parsed->get<PropertyDict>());
            publishControls();
            writeError(out, error ? std::optional(error->description) : std::nullopt,
                       error ? error->code : 0);
            break;
        }
        case Op::format: {
            bool input = in.u32() != 0;
            uint32_t bus = in.u32();
            double rate = in.f64();
            uint32_t channels = in.u32();
            auto error = input ? unit_->setInputFormat(bus, rate, channels)
                               : unit_->setOutputFormat(bus, rate, channels);
            writeError(out, error ? std::optional(error->description) : std::nullopt,
                       error ? error->code : 0);
            break;
        }
        case Op::initialize:
            out.i32(unit_->initialize());
            publishControls();
            break;
        case Op::uninitialize:
            unit_->uninitialize();
            break;
        case Op::setParameter: {
            uint32_t id = in.u32();
            double value = in.f64();
            if (in.ok()) unit_->setParameter(id, float(value));
            publishControls();
            break;
        }
        case Op::editorAvailable:
            if (!editor_) {
                unit_->requestEditor([this](std::shared_ptr<EditorView> view) {
                    editor_ = std::dynamic_pointer_cast<lv2::Lv2Editor>(view);
                });
            }
            out.u32(editor_ ? 1 : 0);
            break;
        case Op::editorOpen: {
            uint64_t parent = in.u32();
            parent |= uint64_t(in.u32()) << 32;
            std::optional<Error> error;
            if (!editor_) error = Error{"The plug-in has no interface of its own.", status::invalidProperty};
            else error = editor_->embed(parent);
            writeError(out, error ? std::optional(error->description) : std::nullopt,
                       error ? error->code : 0);
            if (!error) {
                const uint64_t widget = editor_->widget();
                out.u32(uint32_t(widget)).u32(uint32_t(widget >> 32));
                out.i32(editor_->width()).i32(editor_->height());
            }
            break;
        }
        case Op::editorIdle: {
            const bool open = editor_ && editor_->embedded() && editor_->idle();
            publishControls();  // what the interface wrote
            out.u32(open ? 1 : 0);
            out.i32(editor_ ? editor_->width() : 0).i32(editor_ ? editor_->height() : 0);
            break;
        }
        case Op::editorClose:
            editor_.reset();
            break;
        case Op::setOffline: {
            const uint32_t offline = in.u32();
            if (in.ok()) unit_->setOffline(offline != 0);
            break;
        }
        case Op::hello:
            break;
        }
        return out.take();
    }

    void bindClock() {
        unit_->setMusicalContextQuery([this](double* tempo, double* numerator, long* denominator,
                                             double* beat, long* offset, double* downbeat) {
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
        unit_->setTransportStateQuery([this](uint32_t* flags, double* sample, double* cycleStart,
                                             double* cycleEnd) {
            const ClockSnapshot& c = block_.clock;
            if (!c.hasTransport) return false;
            if (flags) *flags = c.transportFlags;
            if (sample) *sample = c.sample;
            if (cycleStart) *cycleStart = c.cycleStart;
            if (cycleEnd) *cycleEnd = c.cycleEnd;
            return true;
        });
    }

    void publishControls() {
        for (const lv2::PortInfo& p : unit_->info().ports)
            if (p.index < SharedBlock::maxControls &&
                (p.kind == lv2::PortKind::controlIn || p.kind == lv2::PortKind::controlOut))
                block_.controls[p.index].store(unit_->controlValue(p.index));
    }

    // The effect's input: this block's, as the host wrote it.
    static Status input(void* context, RenderFlags*, const TimeStamp* time, uint32_t, uint32_t frames,
                        BufferList* list) {
        auto* self = static_cast<Session*>(context);
        SharedBlock& b = self->block_;
        const double at = time ? time->sampleTime - b.time.sampleTime : 0;
        if (!list || list->count < 2 || !(at >= 0) || at + frames > b.frames) return status::paramError;
        const uint32_t offset = uint32_t(at);
        for (int c = 0; c < 2; ++c) {
            AudioBuffer& buffer = list->buffers[c];
            if (!buffer.data) buffer.data = &b.input[c][offset];
            else std::memcpy(buffer.data, &b.input[c][offset], frames * sizeof(float));
            buffer.bytes = frames * sizeof(float);
        }
        return status::ok;
    }

    void renderLoop() {
        sched_param priority{sched_get_priority_min(SCHED_FIFO) + 10};
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);  // where allowed
        Placement placement;
        uint32_t seen = 0;  // the host asks for nothing before the hello
        for (;;) {
            uint32_t asked = block_.request.load();
            if (asked == seen) {
                futexWait(block_.request, seen, nullptr);
                continue;
            }
            seen = asked;
            placement.follow(block_.nearCpu);
            renderBlock();
            block_.done.store(seen);
            futexWake(block_.done);
        }
    }

    void renderBlock() {
        SharedBlock& b = block_;
        const uint32_t frames = std::min(b.frames, SharedBlock::maxFrames);
        for (uint32_t i = 0; i < std::min(b.midiCount, SharedBlock::maxMidi); ++i) {
            const MidiEvent& e = b.midi[i];
            unit_->midiEvent(e.status, e.data1, e.data2, e.offset);
        }
        BufferListStorage<2> output;
        for (int c = 0; c < 2; ++c) output.buffers[c] = {1, frames * uint32_t(sizeof(float)), b.output[c]};
        RenderFlags flags = 0;
        b.status = unit_->render(&flags, b.time, 0, frames, output.list);
        b.flags = flags;
        publishControls();
    }

    SharedBlock& block_;
    std::shared_ptr<lv2::Lv2Unit> unit_;
    std::shared_ptr<lv2::Lv2Editor> editor_;  // the interface, once asked for
};

void sayHello(const std::optional<Error>& error, const std::vector<Parameter>& parameters = {}) {
    Writer out;
    writeError(out, error ? std::optional(error->description) : std::nullopt, error ? error->code : 0);
    out.u32(uint32_t(parameters.size()));
    for (const Parameter& p : parameters)
        out.u32(p.id).text(p.name).f64(p.minimum).f64(p.maximum).f64(p.defaultValue).text(p.unit);
    sendMessage(controlSocket, Op::hello, out.take());
}

std::shared_ptr<lv2::Lv2Unit> createUnit(const std::string& uri, const std::optional<std::string>& lv2Path,
                                         std::optional<Error>& error) {
    auto world = std::make_shared<lv2::World>(lv2Path);
    std::optional<lv2::PluginInfo> info;
    {
        std::lock_guard guard(world->lock);
        LilvNode* node = lilv_new_uri(world->lilv(), uri.c_str());
        const LilvPlugin* plugin =
            node ? lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world->lilv()), node) : nullptr;
        lilv_node_free(node);
        if (plugin) info = lv2::describePlugin(*world, plugin);
    }
    if (!info) {
        error = Error{"The plug-in \xE2\x80\x9C" + uri + "\xE2\x80\x9D is not installed.", status::invalidProperty};
        return nullptr;
    }
    return lv2::Lv2Unit::create(world, *info, error);
}

}  // namespace
}  // namespace tb::platform::isolated

int main(int argc, char** argv) {
    using namespace tb::platform::isolated;
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the host
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return 2;
    std::string uri = argv[1];
    std::optional<std::string> lv2Path;
    for (int i = 2; i < argc; ++i)
        if (std::strncmp(argv[i], "--lv2-path=", 11) == 0) lv2Path = argv[i] + 11;

    struct stat memory{};
    if (fstat(sharedMemory, &memory) != 0 || size_t(memory.st_size) < sizeof(SharedBlock)) return 2;
    void* mapped = mmap(nullptr, sizeof(SharedBlock), PROT_READ | PROT_WRITE, MAP_SHARED, sharedMemory, 0);
    if (mapped == MAP_FAILED) return 2;
    close(sharedMemory);
    auto& block = *static_cast<SharedBlock*>(mapped);  // constructed by the host

    std::optional<tb::platform::Error> error;
    auto unit = createUnit(uri, lv2Path, error);
    if (!unit && !error)
        error = tb::platform::Error{"The plug-in could not be started.", tb::platform::status::failedInitialization};
    if (!unit) {
        sayHello(error);
        return 1;
    }
    Session session(block, unit);
    sayHello(std::nullopt, unit->parameters());
    session.serve();
    // The render thread may be inside the plug-in: leave without running destructors.
    _exit(0);
}
