/*
 * Hosts one LV2 instance behind the Unit interface. The constructor builds the features and
 * allocates the port buffers, instantiate() creates the instance and connects it to them, and
 * prepare() and release() activate and deactivate it, with a new instance when the sample rate has
 * changed. render() drains queued parameters and notes, then runs the plug-in in chunks of at most
 * maxBlock frames, writing its atom inputs before each run and publishing its control outputs
 * after it. Control values cross threads through the atomics in values_, while the plug-in itself
 * reads and writes the plain floats in controls_. Creating, replacing and freeing the instance
 * happen under the world's lock.
 */
#include "platform/units/lv2/Lv2Unit.h"

#include <dlfcn.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tb::platform::lv2 {

namespace {

// The log feature is offered, but its messages are dropped: both functions return 0, as for
// nothing printed.
int logPrintf(LV2_Log_Handle, LV2_URID, const char*, ...) { return 0; }
int logVprintf(LV2_Log_Handle, LV2_URID, const char*, va_list) { return 0; }

// The message's length in bytes with its status, 0 for one that is not passed on: 0x90 gives 3,
// 0xC5 gives 2, 0xF8 gives 0.
uint32_t midiLength(uint8_t status) {
    if (status < 0x80 || status >= 0xF0) return 0;  // channel-voice messages only
    return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 2 : 3;
}

// The control input the plug-in's data designates lv2:freeWheeling, or -1. With the
// world's lock held.
int32_t freeWheelingPort(World& world, const PluginInfo& info) {
    LilvNode* designation = lilv_new_uri(world.lilv(), LV2_CORE__designation);
    LilvNode* freeWheeling = lilv_new_uri(world.lilv(), LV2_CORE__freeWheeling);
    int32_t found = -1;
    for (const PortInfo& p : info.ports) {
        // The first control input with the designation wins; later ports are skipped once one is
        // found.
        if (p.kind != PortKind::controlIn || found >= 0) continue;
        const LilvPort* port = lilv_plugin_get_port_by_index(info.plugin, p.index);
        LilvNodes* values = port ? lilv_port_get_value(info.plugin, port, designation) : nullptr;
        LILV_FOREACH (nodes, i, values)
            if (lilv_node_equals(lilv_nodes_get(values, i), freeWheeling)) found = int32_t(p.index);
        lilv_nodes_free(values);
    }
    lilv_node_free(freeWheeling);
    lilv_node_free(designation);
    return found;
}

// Why a plug-in did not start: the loader's own words when its library cannot be
// opened (a missing symbol, a missing library), which tell a broken package from a
// plug-in that refused. Call with the world's lock held.
std::string startFailure(const LilvPlugin* plugin) {
    const LilvNode* library = lilv_plugin_get_library_uri(plugin);
    char* path = library ? lilv_file_uri_parse(lilv_node_as_uri(library), nullptr) : nullptr;
    if (!path) return "its library is not a local file";
    std::string why = "it refused to start";
    // Opens the library a second time just to learn the cause. RTLD_NOW resolves every function
    // symbol at once, so a missing one fails here; if the library opens, the plug-in itself
    // refused.
    if (void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        dlclose(handle);
    } else {
        const char* error = dlerror();
        why = error ? error : "its library cannot be opened";
    }
    lilv_free(path);
    return why;
}

}  // namespace

std::shared_ptr<Lv2Unit> Lv2Unit::create(std::shared_ptr<World> world, const PluginInfo& info,
                                         std::optional<Error>& error) {
    std::shared_ptr<Lv2Unit> unit(new Lv2Unit(std::move(world), info));
    // Declared after unit, so on the failure return the lock is released before the unit is
    // destroyed, whose destructor takes the same lock.
    std::lock_guard guard(unit->world_->lock);
    unit->freeWheelPort_ = freeWheelingPort(*unit->world_, info);
    if (!unit->instantiate(unit->sampleRate())) {
        error = Error{"The plug-in \xE2\x80\x9C" + info.name + "\xE2\x80\x9D could not be started.",
                      status::failedInitialization, startFailure(info.plugin)};
        return nullptr;
    }
    if (info.defaultState) {
        LilvState* initial = lilv_state_new_from_world(
            unit->world_->lilv(), unit->world_->urids.mapFeature(), lilv_plugin_get_uri(info.plugin));
        if (initial) unit->restoreState(initial);
        lilv_state_free(initial);
    }
    return unit;
}

Lv2Unit::Lv2Unit(std::shared_ptr<World> world, const PluginInfo& info)
    : Unit(info.type == kind::effect || info.type == kind::musicEffect ? 1 : 0, 1),
      world_(std::move(world)),
      info_(info),
      worker_(std::make_unique<Worker>([this](bool busy) { markWork(busy); })) {
    // The options hold the addresses of members, so the rate that instantiate() stores later is
    // seen through the same entry. The zeroed last option ends the list.
    const Urids& u = world_->uri;
    auto option = [](LV2_URID key, LV2_URID type, const void* value, uint32_t size) {
        return LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, key, size, type, value};
    };
    options_ = {option(u.sampleRate, u.atomFloat, &optionRate_, sizeof(float)),
                option(u.minBlockLength, u.atomInt, &optionMinBlock_, sizeof(int32_t)),
                option(u.maxBlockLength, u.atomInt, &optionMaxBlock_, sizeof(int32_t)),
                option(u.nominalBlockLength, u.atomInt, &optionNominalBlock_, sizeof(int32_t)),
                option(u.sequenceSize, u.atomInt, &optionSequenceSize_, sizeof(int32_t)),
                LV2_Options_Option{LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
    log_ = {this, &logPrintf, &logVprintf};
    featureData_ = {LV2_Feature{LV2_URID__map, world_->urids.mapFeature()},
                    LV2_Feature{LV2_URID__unmap, world_->urids.unmapFeature()},
                    LV2_Feature{LV2_OPTIONS__options, options_.data()},
                    LV2_Feature{LV2_BUF_SIZE__boundedBlockLength, nullptr},
                    LV2_Feature{LV2_LOG__log, &log_},
                    LV2_Feature{LV2_CORE__isLive, nullptr},
                    LV2_Feature{LV2_STATE__loadDefaultState, nullptr},
                    *worker_->feature()};
    // LV2 wants a null-terminated array of pointers: eight features fill the first eight places
    // and the ninth stays null.
    for (size_t i = 0; i < featureData_.size(); ++i) features_[i] = &featureData_[i];
    features_.back() = nullptr;

    // Every per-port array is indexed by the port's own index. The buffers must not be resized
    // after this, since audioIns_, audioOuts_ and the connected plug-in keep pointers into them.
    size_t ports = info_.ports.size();
    audio_.resize(ports);
    atoms_.resize(ports);
    controls_.assign(ports, 0.f);
    saving_.assign(ports, 0.f);
    values_ = std::make_unique<std::atomic<float>[]>(ports);
    silence_.assign(maxBlock, 0.f);
    scratch_.assign(maxBlock, 0.f);
    for (const PortInfo& p : info_.ports) {
        switch (p.kind) {
        case PortKind::audioIn:
        case PortKind::audioOut:
            audio_[p.index].assign(maxBlock, 0.f);
            (p.kind == PortKind::audioIn ? audioIns_ : audioOuts_).push_back(audio_[p.index].data());
            break;
        case PortKind::atomIn:
        case PortKind::atomOut:
            // Stored as 64-bit words because LV2 atoms need that alignment: 32768 bytes make 4096
            // words.
            atoms_[p.index].assign(sequenceBytes / sizeof(uint64_t), 0);
            // The first atom input that takes MIDI or the position becomes the one that is sent
            // them; other atom inputs get a sequence without either.
            if (p.kind == PortKind::atomIn && (p.midi || p.position) && sequencePort_ < 0)
                sequencePort_ = int32_t(p.index);
            break;
        case PortKind::controlIn:
            values_[p.index].store(p.defaultValue);
            controls_[p.index] = p.defaultValue;
            break;
        default:
            break;
        }
    }
    lv2_atom_forge_init(&forge_, world_->urids.mapFeature());
}

Lv2Unit::~Lv2Unit() {
    std::lock_guard guard(world_->lock);
    // The instance is active only between prepare() and release(), so one that was created but not
    // initialized is freed without being deactivated.
    if (initialized() && instance_) lilv_instance_deactivate(instance_);
    freeInstance();
}

bool Lv2Unit::instantiate(double rate) {
    // Set before instantiating, because the plug-in may read the rate option while it is being
    // created.
    optionRate_ = float(rate);
    instance_ = lilv_plugin_instantiate(info_.plugin, rate, features_.data());
    if (!instance_) return false;
    instanceRate_ = rate;
    connectPorts();
    auto* worker = static_cast<const LV2_Worker_Interface*>(
        lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
    // Started after each instantiation, since the worker is given this instance's handle; the
    // interface is null for a plug-in without one.
    worker_->start(worker, lilv_instance_get_handle(instance_));
    return true;
}

void Lv2Unit::freeInstance() {
    // The order matters: an interface using the instance lets go of it first, then the worker
    // stops, and the handle is freed last. Clearing the pointer makes a second call harmless to
    // the instance.
    if (instance_ && instanceGoing_) instanceGoing_();
    worker_->stop();
    if (instance_) lilv_instance_free(instance_);
    instance_ = nullptr;
}

void Lv2Unit::connectPorts() {
    for (const PortInfo& p : info_.ports) {
        void* buffer = nullptr;
        switch (p.kind) {
        case PortKind::audioIn:
        case PortKind::audioOut: buffer = audio_[p.index].data(); break;
        case PortKind::atomIn:
        case PortKind::atomOut: buffer = atoms_[p.index].data(); break;
        case PortKind::controlIn:
        case PortKind::controlOut: buffer = &controls_[p.index]; break;
        // CV ports are not driven by the host: all CV inputs read the same block of zeros and all
        // CV outputs write to one buffer that is not read.
        case PortKind::cvIn: buffer = silence_.data(); break;
        case PortKind::cvOut: buffer = scratch_.data(); break;
        case PortKind::unused: break;
        }
        lilv_instance_connect_port(instance_, p.index, buffer);
    }
}

Status Lv2Unit::prepare() {
    std::lock_guard guard(world_->lock);
    // An instance made at 48000 Hz is kept while the rate is still 48000. After a change to 44100
    // its state is captured before it is freed, then restored into the new one.
    if (!instance_ || instanceRate_ != sampleRate()) {
        LilvState* state = instance_ ? captureState() : nullptr;
        freeInstance();
        bool ok = instantiate(sampleRate());
        if (ok && state) restoreState(state);
        lilv_state_free(state);
        if (!ok) return status::failedInitialization;
    }
    // Forces the position into the first block after activation, as the plug-in may have lost what
    // it was told before.
    positionSent_ = false;
    lilv_instance_activate(instance_);
    return status::ok;
}

void Lv2Unit::release() {
    std::lock_guard guard(world_->lock);
    // The instance is kept, so its state can still be read and prepare() can activate it again at
    // the same rate.
    if (instance_) lilv_instance_deactivate(instance_);
}

// ---- Parameters: the control inputs, by port index.

uint32_t Lv2Unit::latency() const {
    // The first port marked as latency decides; its value is the one published after the last run,
    // or 0 before any.
    for (const PortInfo& p : info_.ports)
        if (p.latency) return latencyFrames(values_[p.index].load());
    return 0;
}

std::vector<Parameter> Lv2Unit::parameters() const {
    std::vector<Parameter> list;
    // A parameter's id is its port index, so ids can have gaps where other kinds of port lie
    // between the control inputs.
    for (const PortInfo& p : info_.ports)
        if (p.kind == PortKind::controlIn && int32_t(p.index) != freeWheelPort_)
            list.push_back({p.index, p.name, p.minimum, p.maximum, p.defaultValue, p.unit, p.scale});
    return list;
}

float Lv2Unit::parameter(uint32_t id) const {
    if (id >= info_.ports.size() || info_.ports[id].kind != PortKind::controlIn) return 0;
    return values_[id].load();
}

float Lv2Unit::controlValue(uint32_t port) const {
    if (port >= info_.ports.size()) return 0;
    PortKind kind = info_.ports[port].kind;
    return kind == PortKind::controlIn || kind == PortKind::controlOut ? values_[port].load() : 0;
}

void Lv2Unit::setParameter(uint32_t id, float value) {
    if (id >= info_.ports.size() || info_.ports[id].kind != PortKind::controlIn) return;
    if (int32_t(id) == freeWheelPort_) return;
    const PortInfo& p = info_.ports[id];
    // std::clamp would let NaN through, as every comparison with it is false.
    if (!std::isfinite(value)) return;
    values_[id].store(std::clamp(value, p.minimum, p.maximum));
}

// ---- Render.

void Lv2Unit::collectMidi() {
    midiCount_ = 0;
    MidiEvent event;
    // Stops when midi_ is full; events not popped stay queued for a later block. The strict
    // comparison below keeps equal offsets in order: 64, 0, 64 becomes 0, 64, 64 with the two at
    // 64 as they came.
    while (midiCount_ < midi_.size() && popMidi(event)) {
        // Insertion keeps events of the same offset in the order they were sent.
        uint32_t i = midiCount_++;
        while (i > 0 && midi_[i - 1].offset > event.offset) {
            midi_[i] = midi_[i - 1];
            --i;
        }
        midi_[i] = event;
    }
}

// Records the block's position and tells whether the plug-in needs to hear of it: on the first
// block, on a change of tempo or motion, on the transport's own changed flag, or on a jump.
// Without a musical context or transport state it returns false and leaves the records alone.
bool Lv2Unit::positionChanged(uint32_t frames) {
    double tempo = 0, beat = 0, sample = 0;
    uint32_t flags = 0;
    if (!musicalContext(&tempo, nullptr, nullptr, &beat, nullptr, nullptr) ||
        !transportState(&flags, &sample, nullptr, nullptr))
        return false;
    bool moving = flags & transport::moving;
    bool changed = !positionSent_ || tempo != lastTempo_ || moving != lastMoving_ ||
                   (flags & transport::changed) || (moving && sample != expectedSample_);
    position_[0] = tempo;
    position_[1] = beat;
    position_[2] = sample;
    moving_ = moving;
    lastTempo_ = tempo;
    lastMoving_ = moving;
    // Where the next block should begin if playback just runs on: from sample 1000 with 512
    // frames, 1512. Any other start while moving counts as a jump.
    expectedSample_ = moving ? sample + frames : sample;
    positionSent_ = true;
    return changed;
}

void Lv2Unit::writeSequence(uint32_t offset, uint32_t frames, bool withPosition) {
    const Urids& u = world_->uri;
    for (const PortInfo& p : info_.ports) {
        if (p.kind != PortKind::atomIn && p.kind != PortKind::atomOut) continue;
        auto* atom = reinterpret_cast<LV2_Atom*>(atoms_[p.index].data());
        if (p.kind == PortKind::atomOut) {
            // By LV2 convention an output atom arrives holding its free space, here 32768 - 8 =
            // 32760 bytes, and the plug-in overwrites the header. This has to be set again before
            // every run.
            atom->type = u.atomChunk;
            atom->size = sequenceBytes - sizeof(LV2_Atom);
            continue;
        }
        lv2_atom_forge_set_buffer(&forge_, reinterpret_cast<uint8_t*>(atom), sequenceBytes);
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head(&forge_, &sequence, 0);
        if (int32_t(p.index) == sequencePort_) {
            if (withPosition && p.position) {
                double beat = position_[1];
                // Bars are counted in four beats: beat 9.5 is bar 2, beat 1.5. Rounding down keeps
                // the beat within the bar positive before the start too: beat -1 is bar -1, beat
                // 3.
                double bar = std::floor(beat / 4);
                LV2_Atom_Forge_Frame object;
                lv2_atom_forge_frame_time(&forge_, 0);
                lv2_atom_forge_object(&forge_, &object, 0, u.timePosition);
                lv2_atom_forge_key(&forge_, u.timeFrame);
                lv2_atom_forge_long(&forge_, int64_t(position_[2]));
                lv2_atom_forge_key(&forge_, u.timeSpeed);
                lv2_atom_forge_float(&forge_, moving_ ? 1.f : 0.f);
                lv2_atom_forge_key(&forge_, u.timeBar);
                lv2_atom_forge_long(&forge_, int64_t(bar));
                lv2_atom_forge_key(&forge_, u.timeBarBeat);
                lv2_atom_forge_float(&forge_, float(beat - bar * 4));
                lv2_atom_forge_key(&forge_, u.timeBeat);
                lv2_atom_forge_double(&forge_, beat);
                lv2_atom_forge_key(&forge_, u.timeBeatUnit);
                lv2_atom_forge_int(&forge_, 4);
                lv2_atom_forge_key(&forge_, u.timeBeatsPerBar);
                lv2_atom_forge_float(&forge_, 4.f);
                lv2_atom_forge_key(&forge_, u.timeBeatsPerMinute);
                lv2_atom_forge_float(&forge_, float(position_[0]));
                lv2_atom_forge_pop(&forge_, &object);
            }
            if (p.midi) {
                // Late events (offsets past the block) sound at its last frame.
                uint32_t end = frames ? offset + frames : 1;
                for (uint32_t i = 0; i < midiCount_; ++i) {
                    const MidiEvent& e = midi_[i];
                    // In a block of 512 an offset of 600 becomes 511. In an empty block every
                    // event lands at 0, which the end of 1 lets through.
                    uint32_t at = std::min(e.offset, blockFrames_ ? blockFrames_ - 1 : 0);
                    if (at < offset || at >= end) continue;
                    uint32_t length = midiLength(e.status);
                    if (!length) continue;
                    const uint8_t bytes[3] = {e.status, e.data1, e.data2};
                    // Times are relative to the chunk: in a block of 5000 frames, an event at 4500
                    // falls in the second chunk, at 4500 - 4096 = 404. A forge call returns 0 when
                    // the buffer is full, which ends the writing of notes.
                    if (!lv2_atom_forge_frame_time(&forge_, at - offset)) break;
                    if (!lv2_atom_forge_atom(&forge_, length, u.midiEvent)) break;
                    if (!lv2_atom_forge_write(&forge_, bytes, length)) break;
                }
            }
        }
        // The interface's events are staged once per render, so they go in with the first chunk
        // alone and are not repeated in a split block.
        if (offset == 0) appendInterfaceEvents(p.index);
        lv2_atom_forge_pop(&forge_, &sequence);
    }
}

Status Lv2Unit::render(RenderFlags* flags, const TimeStamp& time, uint32_t bus, uint32_t frames,
                       BufferList& list) {
    if (!initialized() || !instance_) return status::uninitialized;
    if (Status s = checkOutputList(bus, frames, list, maxBlock)) return s;

    // writeSequence() sees one chunk at a time and needs the whole block's length to place late
    // events.
    blockFrames_ = frames;
    // Control ports take a value per block: a change holds from the block's start.
    for (ParameterEvent e; popParameter(e);) setParameter(e.id, e.value);
    collectMidi();
    stageInterfaceEvents();
    bool position = positionChanged(frames);
    // A render of 10000 frames runs as 4096, 4096 and 1808. One of 0 frames still runs the plug-in
    // once, so parameters and events reach it.
    for (uint32_t offset = 0; offset < frames || (frames == 0 && offset == 0);) {
        uint32_t chunk = std::min(frames - offset, maxBlock);
        if (audioIns_.size() && frames) {
            if (Status s = pullInputPorts(time, offset, chunk, audioIns_.data(), audioIns_.size(), silence_.data()))
                return s;
        }
        writeSequence(offset, chunk, position && offset == 0);
        for (const PortInfo& p : info_.ports)
            if (p.kind == PortKind::controlIn) controls_[p.index] = values_[p.index].load();
        // Comes after the copy above, which would otherwise overwrite it with the port's stored
        // value.
        if (freeWheelPort_ >= 0) controls_[size_t(freeWheelPort_)] = offline_.load() ? 1.f : 0.f;
        // Responses are delivered between runs on the rendering thread, as the LV2 worker
        // extension asks, and endRun() follows the run they belong to.
        worker_->deliverResponses();
        lilv_instance_run(instance_, chunk);
        worker_->endRun();
        for (const PortInfo& p : info_.ports)
            if (p.kind == PortKind::controlOut) values_[p.index].store(controls_[p.index]);
        publishOutputEvents();
        deliverChunk(list, audioOuts_.data(), audioOuts_.size(), offset, chunk, frames);
        // With no frames the offset would stay 0 and the loop condition would hold for ever.
        if (frames == 0) break;
        offset += chunk;
    }
    return status::ok;
}

}  // namespace tb::platform::lv2
