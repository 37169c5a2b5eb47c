/*
 * Hosts one VST3 plug-in instance through the C API: creates and wires its objects, mirrors its
 * parameters in slots sorted by id, and runs its processor. create() starts the component, then
 * connect() finds the processor and controller and builds buses, slots, the MIDI map and programs,
 * in that order. Other threads write a slot's value and raise its pending flags; render() collects
 * those together with queued MIDI and parameter events, then feeds the processor in chunks of at
 * most maxBlock frames. Values the processor reports go back into the slots. The plug-in's objects
 * belong to the unit until its destructor takes them down in reverse.
 */
#include "platform/units/vst3/Vst3Unit.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/units/formats/FileProvider.h"
#include "platform/units/vst3/Editor.h"

namespace tb::platform::vst3 {

namespace {

// One object for the whole process: it has no state of its own.
HostApplication& hostApplication() {
    static HostApplication host;
    return host;
}

v3_funknown** hostContext() { return reinterpret_cast<v3_funknown**>(hostApplication().as()); }

// Each speaker is one bit, so the number of set bits is the channel count: two here.
constexpr v3_speaker_arrangement stereo = V3_SPEAKER_L | V3_SPEAKER_R;
// Numbers 0 to 127 are MIDI controllers, 128 is channel pressure and 129 pitch bend, which makes
// 130 entries per channel.
constexpr int32_t controllerNumbers = 130;

// Inserts `event` into the first `count` of `list`, kept in frame order; events of the
// same frame stay in the order they came. Audio threads: never allocates.
template <class List, class Event>
void insertByOffset(List& list, uint32_t& count, const Event& event) {
    // The caller must have checked that `count` is below the list's size. Inserting offset 32 into
    // 0, 64, 64 shifts both 64s up and gives 0, 32, 64, 64. The strict comparison stops at an
    // equal offset, which keeps a note-off ahead of a note-on that was queued after it at the same
    // frame.
    uint32_t i = count++;
    while (i > 0 && list[i - 1].offset > event.offset) {
        list[i] = list[i - 1];
        --i;
    }
    list[i] = event;
}

}  // namespace

std::shared_ptr<Unit> make(const std::string& identifier, std::optional<Error>& error) {
    return formats::makeIdentified(identifier, error, [](const std::string& file, const std::string& id,
                                                         std::optional<Error>& e) { return Vst3Unit::create(file, id, e); });
}

// Until the unit is constructed, a failure has to drop the component here. From then on the
// destructor owns the cleanup, so a failing connect() only needs to let the unit go.
std::shared_ptr<Vst3Unit> Vst3Unit::create(const std::string& file, const std::string& classId,
                                           std::optional<Error>& error) {
    std::shared_ptr<Module> module = Module::open(file, error);
    if (!module) return nullptr;
    v3_tuid id{};
    std::optional<ClassInfo> found;
    for (const ClassInfo& c : module->audioClasses())
        if (c.id == classId) found = c;
    // The text form selects the class in the module's list; the factory wants the binary id, so
    // both the lookup and the parse have to succeed.
    if (!found || !parseId(classId, id)) {
        error = Error{"The plug-in " + quoted(classId) + " is not installed.", status::invalidProperty};
        return nullptr;
    }
    v3_plugin_factory** factory = module->factory();
    v3_component** component = nullptr;
    const v3_result made = v3_cpp_obj(factory)->create_instance(factory, id, v3_component_iid, (void**)&component);
    if (made != V3_OK || !component || v3_cpp_obj_initialize(component, hostContext()) != V3_OK) {
        // A component that was created but did not initialize is released without a terminate,
        // which pairs only with a successful initialize.
        if (component) v3_cpp_obj_unref(component);
        error = Error{"The plug-in " + quoted(found->name) + " refused to start.", status::failedInitialization};
        return nullptr;
    }
    // A plug-in with at least one audio input bus becomes a unit with one input; one without, such
    // as an instrument, gets none.
    const bool effect = v3_cpp_obj(component)->get_bus_count(component, V3_AUDIO, V3_INPUT) > 0;
    std::shared_ptr<Vst3Unit> unit(new Vst3Unit(std::move(module), found->name, component, effect ? 1 : 0));
    if ((error = unit->connect())) return nullptr;
    return unit;
}

// The module is the first member declared and so the last destroyed: the plug-in's code stays
// loaded while the destructor body calls into it. The component arrives already initialized, and
// the destructor terminates it without asking.
Vst3Unit::Vst3Unit(std::shared_ptr<Module> module, std::string name, v3_component** component, uint32_t inputBuses)
    : Unit(inputBuses, 1), module_(std::move(module)), name_(std::move(name)), handler_(*this),
      component_(component), silence_(maxBlock, 0.f) {}

std::optional<Error> Vst3Unit::connect() {
    auto refused = [&](const std::string& why) {
        return Error{"The plug-in " + quoted(name_) + " refused to start: " + why + ".", status::failedInitialization};
    };
    if (v3_cpp_obj_query_interface(component_, v3_audio_processor_iid, &processor_) != V3_OK || !processor_) {
        // The out pointer is not relied on after a failed query; null tells the destructor there
        // is nothing to release.
        processor_ = nullptr;
        return refused("it has no audio processor");
    }
    // A plug-in made as one object answers this query on the component itself. Otherwise the
    // component names the class of its controller, and the factory makes that as a second object
    // which needs its own initialize and terminate.
    if (v3_cpp_obj_query_interface(component_, v3_edit_controller_iid, &controller_) != V3_OK || !controller_) {
        controller_ = nullptr;
        v3_tuid controllerId{};
        v3_plugin_factory** factory = module_->factory();
        if (v3_cpp_obj(component_)->get_controller_class_id(component_, controllerId) == V3_OK &&
            v3_cpp_obj(factory)->create_instance(factory, controllerId, v3_edit_controller_iid,
                                                 (void**)&controller_) == V3_OK &&
            controller_) {
            if (v3_cpp_obj_initialize(controller_, hostContext()) != V3_OK) {
                v3_cpp_obj_unref(controller_);
                // Cleared so that the destructor, which runs next because connect() failed, does
                // not release it a second time.
                controller_ = nullptr;
                return refused("its controller did not start");
            }
            separateController_ = true;
        } else {
            // Having no controller is no failure: the unit then has no parameters, and the code
            // that calls the controller checks for null or works on slots, which exist only with a
            // controller.
            controller_ = nullptr;
        }
    }
    // The two halves are connected only when both offer a connection point. If just one does, its
    // reference is still kept and the destructor releases it.
    if (separateController_ &&
        v3_cpp_obj_query_interface(component_, v3_connection_point_iid, &componentPoint_) == V3_OK &&
        v3_cpp_obj_query_interface(controller_, v3_connection_point_iid, &controllerPoint_) == V3_OK &&
        componentPoint_ && controllerPoint_) {
        v3_cpp_obj(componentPoint_)->connect(componentPoint_, controllerPoint_);
        v3_cpp_obj(controllerPoint_)->connect(controllerPoint_, componentPoint_);
    }
    // From here the controller may call back into performEdit() or restart(). Before
    // listParameters() has run there are no slots, so slot() finds nothing and such calls change
    // no value.
    if (controller_) v3_cpp_obj(controller_)->set_component_handler(controller_, handler_.as());
    setUpBuses();
    // render() uses the first output bus without checking for it, so a unit without one must not
    // get past this point.
    if (outputs_.empty() || outputs_[0].pointers.empty()) return refused("it has no audio output");
    // Sent before the parameters are listed, so that the values read from a separate controller
    // are those of the component's initial state.
    if (separateController_) sendComponentStateToController();
    listParameters();
    mapControllers();
    std::string fault;
    programs_ = readPrograms(controller_, fault);
    if (!fault.empty())
        std::fprintf(stderr, "Tonebench: the VST3 plug-in %s misreports its programs (%s): it offers none.\n",
                     quoted(name_).c_str(), fault.c_str());
    return std::nullopt;
}

// Takes down in the reverse order of connect(): processing stops, callbacks end, the halves are
// disconnected, and only then are the objects terminated and released.
Vst3Unit::~Vst3Unit() {
    release();
    // The handler is a member of this unit, so the controller must drop it before the unit goes.
    if (controller_) v3_cpp_obj(controller_)->set_component_handler(controller_, nullptr);
    if (componentPoint_ && controllerPoint_) {
        v3_cpp_obj(componentPoint_)->disconnect(componentPoint_, controllerPoint_);
        v3_cpp_obj(controllerPoint_)->disconnect(controllerPoint_, componentPoint_);
    }
    if (componentPoint_) v3_cpp_obj_unref(componentPoint_);
    if (controllerPoint_) v3_cpp_obj_unref(controllerPoint_);
    if (controller_) {
        // When component and controller are one object, the terminate through the component below
        // covers both; a second one here would end it twice. The reference from the query is
        // released in either case.
        if (separateController_) v3_cpp_obj_terminate(controller_);
        v3_cpp_obj_unref(controller_);
    }
    if (processor_) v3_cpp_obj_unref(processor_);
    v3_cpp_obj_terminate(component_);
    v3_cpp_obj_unref(component_);
}

// ---- Buses: the main ones stereo where the plug-in takes it, every bus with buffers.

void Vst3Unit::setUpBuses() {
    v3_component* c = v3_cpp_obj(component_);
    v3_audio_processor* p = v3_cpp_obj(processor_);
    // A negative count from the plug-in is treated as no buses, since the counts size vectors
    // below.
    const int32_t counts[2] = {std::max(c->get_bus_count(component_, V3_AUDIO, V3_INPUT), 0),
                               std::max(c->get_bus_count(component_, V3_AUDIO, V3_OUTPUT), 0)};
    std::vector<v3_speaker_arrangement> wanted[2];
    for (int direction = 0; direction < 2; ++direction)
        for (int32_t i = 0; i < counts[direction]; ++i) {
            v3_speaker_arrangement a = stereo;
            // The main bus is asked to be stereo; further ones, such as a side chain, are asked
            // for what they already have, with stereo as the fallback when they do not tell.
            if (i > 0 && p->get_bus_arrangement(processor_, direction, i, &a) != V3_OK) a = stereo;
            wanted[direction].push_back(a);
        }
    // A plug-in that will not take stereo keeps what it has; its buses are read back.
    p->set_bus_arrangements(processor_, wanted[0].data(), counts[0], wanted[1].data(), counts[1]);
    for (int direction = 0; direction < 2; ++direction) {
        std::vector<Bus>& buses = direction == V3_INPUT ? inputs_ : outputs_;
        buses.resize(size_t(counts[direction]));
        for (int32_t i = 0; i < counts[direction]; ++i) {
            v3_speaker_arrangement a = 0;
            int channels = 0;
            // The arrangement's set bits give the channels: a mono bus yields 1, left and right
            // yield 2. An arrangement that is empty or cannot be read falls back to the channel
            // count in the bus info.
            if (p->get_bus_arrangement(processor_, direction, i, &a) == V3_OK) channels = std::popcount(a);
            v3_bus_info info{};
            if (!channels && c->get_bus_info(component_, V3_AUDIO, direction, i, &info) == V3_OK)
                channels = std::max(info.channel_count, 0);
            Bus& bus = buses[size_t(i)];
            // Each channel holds a full maxBlock, the largest chunk render() passes. The pointers
            // taken next refer into these vectors, which must not be resized afterwards.
            bus.channels.assign(size_t(channels), std::vector<float>(maxBlock, 0.f));
            for (auto& channel : bus.channels) bus.pointers.push_back(channel.data());
            // Only the first bus of each direction is activated. The others still get buffers,
            // because the process call passes an entry for every bus.
            c->activate_bus(component_, V3_AUDIO, direction, i, i == 0);
        }
        auto& buffers = direction == V3_INPUT ? inputBuffers_ : outputBuffers_;
        for (Bus& bus : buses) {
            // Holds a raw pointer to the bus's pointer list, so it is built only once that list is
            // complete. The entries are appended, not replaced: this function is meant to run once
            // per unit.
            v3_audio_bus_buffers b{};
            b.num_channels = int32_t(bus.pointers.size());
            b.channel_buffers_32 = bus.pointers.data();
            buffers.push_back(b);
        }
    }
    // Notes go to the first event bus; a plug-in without one has nothing to activate.
    if (c->get_bus_count(component_, V3_EVENT, V3_INPUT) > 0) c->activate_bus(component_, V3_EVENT, V3_INPUT, 0, true);
}

// ---- Parameters: the controller's, by id, in plain values.

void Vst3Unit::listParameters() {
    std::vector<v3_param_info> infos;
    const int32_t count = controller_ ? v3_cpp_obj(controller_)->get_parameter_count(controller_) : 0;
    for (int32_t i = 0; i < count; ++i) {
        v3_param_info info{};
        if (v3_cpp_obj(controller_)->get_parameter_info(controller_, i, &info) != V3_OK) continue;
        // A hidden program change is kept: the programs are chosen through it.
        if (info.flags & V3_PARAM_READ_ONLY) continue;
        if ((info.flags & V3_PARAM_IS_HIDDEN) && !(info.flags & V3_PARAM_PROGRAM_CHANGE)) continue;
        infos.push_back(info);
    }
    // slot() searches by binary search and needs ascending, unique ids. A parameter's index is its
    // place in this order, not its place in the plug-in's own list.
    std::sort(infos.begin(), infos.end(), [](auto& a, auto& b) { return a.param_id < b.param_id; });
    infos.erase(std::unique(infos.begin(), infos.end(), [](auto& a, auto& b) { return a.param_id == b.param_id; }),
                infos.end());
    slotCount_ = infos.size();
    // Slots hold atomics and cannot be moved, so they live in a fixed array. That also keeps the
    // Slot pointers handed out by slot() valid for the unit's life.
    slots_ = std::make_unique<Slot[]>(slotCount_);
    v3_edit_controller* e = controller_ ? v3_cpp_obj(controller_) : nullptr;
    for (size_t i = 0; i < slotCount_; ++i) {
        const v3_param_info& info = infos[i];
        Slot& s = slots_[i];
        s.id = info.param_id;
        s.programChange = info.flags & V3_PARAM_PROGRAM_CHANGE;
        // The plain range is found by converting the two ends of the normalised one.
        double low = e->normalised_parameter_to_plain(controller_, info.param_id, 0);
        double high = e->normalised_parameter_to_plain(controller_, info.param_id, 1);
        double initial = e->normalised_parameter_to_plain(controller_, info.param_id, info.default_normalised_value);
        // Written as a negation so that NaN ends are caught as well. A flat, reversed or NaN range
        // is described as 0 to 1 with the normalised default.
        if (!(high > low)) low = 0, high = 1, initial = info.default_normalised_value;
        s.described = {uint32_t(i), utf8Of(info.title, 128), float(low), float(high), float(initial),
                       utf8Of(info.units, 128)};
        const double now = e->get_parameter_normalised(controller_, info.param_id);
        // Writing the current value back changes nothing but shows whether the controller accepts
        // values for this parameter. If it refuses, the slot starts at the default and the host's
        // copy is the one that counts.
        s.tracked = e->set_parameter_normalised(controller_, info.param_id, now) == V3_OK;
        s.normalised.store(s.tracked ? now : info.default_normalised_value);
    }
    // Room for a change of every parameter in one block, and as many from the plug-in.
    inputChanges_ = std::make_unique<ParameterChanges>(slotCount_ + 1);
    // Sized by the plug-in's full count rather than by the slots, since a processor may also
    // report parameters that were left out above, such as read-only ones.
    outputChanges_ = std::make_unique<ParameterChanges>(std::max<size_t>(size_t(count), 1));
}

void Vst3Unit::mapControllers() {
    // Filled before the early return, because stageEvents() indexes the table without checking its
    // size. The entry is channel * 130 + number: pitch bend on channel 2 is at 2 * 130 + 129 =
    // 389.
    controllerMap_.assign(16 * controllerNumbers, -1);
    v3_midi_mapping** mapping = nullptr;
    if (!controller_ || v3_cpp_obj_query_interface(controller_, v3_midi_mapping_iid, &mapping) != V3_OK || !mapping)
        return;
    for (int16_t channel = 0; channel < 16; ++channel)
        for (int16_t number = 0; number < controllerNumbers; ++number) {
            v3_param_id id = 0;
            if (v3_cpp_obj(mapping)->get_midi_controller_assignment(mapping, 0, channel, number, &id) == V3_OK)
                controllerMap_[size_t(channel * controllerNumbers + number)] = int32_t(id);
        }
    v3_cpp_obj_unref(mapping);
}

// Null for an id the unit does not list, which includes read-only parameters and those hidden ones
// that change no program.
Vst3Unit::Slot* Vst3Unit::slot(v3_param_id id) const {
    Slot* begin = slots_.get();
    Slot* end = begin + slotCount_;
    Slot* at = std::lower_bound(begin, end, id, [](const Slot& s, v3_param_id v) { return s.id < v; });
    return at != end && at->id == id ? at : nullptr;
}

std::vector<Parameter> Vst3Unit::parameters() const {
    std::vector<Parameter> list;
    for (size_t i = 0; i < slotCount_; ++i) list.push_back(slots_[i].described);
    return list;
}

float Vst3Unit::parameter(uint32_t index) const {
    if (index >= slotCount_) return 0.f;
    const Slot& s = slots_[index];
    // Converts the slot's own value instead of asking the controller for its current one, so it
    // also holds for untracked parameters and for queued changes the controller was not told of.
    return float(v3_cpp_obj(controller_)->normalised_parameter_to_plain(controller_, s.id, s.normalised.load()));
}

uint32_t Vst3Unit::latency() const {
    // The plug-in is asked only while active; before prepare() and after release() the answer is
    // 0.
    return processor_ && active_ ? latencyFrames(v3_cpp_obj(processor_)->get_latency_samples(processor_)) : 0;
}

void Vst3Unit::setParameter(uint32_t index, float value) {
    // NaN has to be turned away here, as clamping would let it through.
    if (index >= slotCount_ || !std::isfinite(value)) return;
    Slot& s = slots_[index];
    value = std::clamp(value, s.described.minimum, s.described.maximum);
    change(s, v3_cpp_obj(controller_)->plain_parameter_to_normalised(controller_, s.id, value));
}

// The order of the stores matters: the value first, then the slot's flag, then the shared one.
// stageChanges() clears and reads them the other way round, so a change made while it runs is
// taken either in this block or in the next, and never lost.
void Vst3Unit::change(Slot& s, double normalised) {
    normalised = std::clamp(normalised, 0.0, 1.0);
    if (s.tracked) v3_cpp_obj(controller_)->set_parameter_normalised(controller_, s.id, normalised);
    s.normalised.store(normalised);
    s.pending.store(true);
    anyPending_.store(true);
}

void Vst3Unit::takeParameterEvents(uint32_t frames) {
    // Straight to the processor: the controller's calls are not for the audio thread. The
    // parameters are described over their normalised range, linearly.
    moveCount_ = 0;
    // The room is tested before popping, so when the list is full the remaining events stay queued
    // instead of being taken and dropped.
    for (ParameterEvent e; moveCount_ < moves_.size() && popParameter(e);) {
        // Here an event's id is the parameter's index in the unit, not the plug-in's id, which is
        // looked up from the slot for the move.
        if (e.id >= slotCount_ || !std::isfinite(e.value)) continue;
        Slot& s = slots_[e.id];
        const double span = double(s.described.maximum) - s.described.minimum;
        // For a range of -24 to 24, a value of 12 becomes (12 + 24) / 48 = 0.75. Values outside
        // the range end at 0 or 1.
        const double normalised = std::clamp(span > 0 ? (e.value - s.described.minimum) / span : 0.0, 0.0, 1.0);
        s.normalised.store(normalised);
        // An offset past the block is moved to its last frame, so that some chunk is sure to take
        // it.
        insertByOffset(moves_, moveCount_, Move{std::min(e.offset, frames ? frames - 1 : 0), s.id, normalised});
    }
}

void Vst3Unit::stageMoves(uint32_t offset, uint32_t chunk) {
    // The half-open range puts each move in exactly one chunk, with its offset counted from the
    // chunk's start: frame 5000 falls in the chunk that starts at 4096, as 904.
    for (uint32_t i = 0; i < moveCount_; ++i)
        if (moves_[i].offset >= offset && moves_[i].offset < offset + chunk)
            inputChanges_->add(moves_[i].id, int32_t(moves_[i].offset - offset), moves_[i].normalised);
}

void Vst3Unit::readParameters() {
    // Untracked slots are skipped, since the controller's answer would overwrite the only good
    // copy. No pending flag is raised: this refreshes what the host shows and sends nothing to the
    // processor.
    for (size_t i = 0; i < slotCount_; ++i)
        if (slots_[i].tracked)
            slots_[i].normalised.store(v3_cpp_obj(controller_)->get_parameter_normalised(controller_, slots_[i].id));
}

// ---- Programs: the plug-in's lists, chosen through their program-change parameter.

std::vector<UnitProgram> Vst3Unit::programs() const {
    std::vector<UnitProgram> list;
    for (const Program& p : programs_) list.push_back({p.bank, p.name});
    return list;
}

void Vst3Unit::selectProgram(size_t index) {
    // A program whose parameter is not among the slots cannot be selected, and the call then does
    // nothing.
    Slot* s = index < programs_.size() ? slot(programs_[index].parameter) : nullptr;
    if (!s) return;
    change(*s, programs_[index].normalised);
    // The controller has set the program's values: the editors show them.
    readParameters();
}

// ---- The plug-in's own editor.

void Vst3Unit::beginEdit(v3_param_id) {}

// The value comes from the controller, which already has it, so unlike change() this does not set
// it there again. Only the slot and the flags for the next block are written, in the same order as
// in change().
void Vst3Unit::performEdit(v3_param_id id, double normalised) {
    Slot* s = slot(id);
    if (!s || !std::isfinite(normalised)) return;
    s->normalised.store(std::clamp(normalised, 0.0, 1.0));
    s->pending.store(true);
    anyPending_.store(true);
}

// Counted at the end of the gesture, so one turn of a knob is one edit, however many values it
// passed through.
void Vst3Unit::endEdit(v3_param_id) { ++edits_; }

void Vst3Unit::requestEditor(std::function<void(std::shared_ptr<EditorView>)> answer) {
    // The answer is called before this returns. shared_from_this() needs a unit held by a
    // shared_ptr, as create() makes it.
    answer(Vst3Editor::create(controller_, shared_from_this()));
}

void Vst3Unit::restart(int32_t flags) {
    // New values (after a program change, say) are read back. The rest may come from
    // the audio thread: it is only raised for the host's main thread, which reads the
    // latency again or reloads the slot with its state.
    if (flags & V3_RESTART_PARAM_VALUES_CHANGED) readParameters();
    if (flags & V3_RESTART_LATENCY_CHANGED) askHost(hostRequest::latency);
    if (flags & (V3_RESTART_IO_CHANGED | V3_RESTART_RELOAD_COMPONENT)) askHost(hostRequest::reload);
}

// ---- Processing.

Status Vst3Unit::prepare() {
    // VST3 wants the setup made while the component is inactive, then activation, then processing
    // switched on.
    v3_process_setup setup{offline_.load() ? V3_OFFLINE : V3_REALTIME, V3_SAMPLE_32, int32_t(maxBlock), sampleRate()};
    v3_audio_processor* p = v3_cpp_obj(processor_);
    if (p->can_process_sample_size(processor_, V3_SAMPLE_32) != V3_OK) return status::formatNotSupported;
    if (p->setup_processing(processor_, &setup) != V3_OK) return status::failedInitialization;
    if (v3_cpp_obj(component_)->set_active(component_, true) != V3_OK) return status::failedInitialization;
    // Set only once activation has succeeded, so that release() undoes exactly what was done here.
    active_ = true;
    // Some plug-ins answer false here although they process: only the call is required.
    p->set_processing(processor_, true);
    return status::ok;
}

void Vst3Unit::release() {
    // Makes a second call harmless: the destructor calls this even when the unit was released
    // before or never prepared.
    if (!active_) return;
    v3_cpp_obj(processor_)->set_processing(processor_, false);
    v3_cpp_obj(component_)->set_active(component_, false);
    active_ = false;
}

void Vst3Unit::collectEvents(uint32_t frames) {
    midiCount_ = 0;
    MidiEvent e;
    // As with the parameter moves, the room is tested first, so events that do not fit stay
    // queued.
    while (midiCount_ < midi_.size() && popMidi(e)) {
        // Late events (offsets past the block) sound at its last frame.
        e.offset = std::min(e.offset, frames ? frames - 1 : 0);
        insertByOffset(midi_, midiCount_, e);
    }
}

void Vst3Unit::stageEvents(uint32_t offset, uint32_t chunk) {
    events_.count = 0;
    for (uint32_t i = 0; i < midiCount_; ++i) {
        const MidiEvent& m = midi_[i];
        // Events outside this chunk are passed over here; the chunk that covers their frame picks
        // them up.
        if (m.offset < offset || m.offset >= offset + chunk) continue;
        const int32_t at = int32_t(m.offset - offset);
        // The low four bits of the status are the channel and the high four the kind: 0x93 is a
        // note-on for channel 3.
        const int16_t channel = m.status & 0x0f;
        const uint8_t kind = m.status & 0xf0;
        v3_event event{};
        event.sample_offset = at;
        event.flags = V3_EVENT_IS_LIVE;
        // A note-on with velocity 0 is a note-off in MIDI and falls through to the next branch.
        if (kind == 0x90 && m.data2) {
            event.type = V3_EVENT_NOTE_ON;
            event.note_on = {channel, int16_t(m.data1), 0.f, m.data2 / 127.f, 0, -1};
        } else if (kind == 0x80 || kind == 0x90) {
            event.type = V3_EVENT_NOTE_OFF;
            // The fields are filled by position, and the order differs from a note-on: here
            // velocity precedes the note id (-1 for none) and the tuning comes last.
            event.note_off = {channel, int16_t(m.data1), m.data2 / 127.f, -1, 0.f};
        } else if (kind == 0xa0) {
            event.type = V3_EVENT_POLY_PRESSURE;
            event.poly_pressure = {channel, int16_t(m.data1), m.data2 / 127.f, -1};
        } else {
            // Controllers, channel pressure and pitch bend move the parameters the
            // plug-in maps them to.
            int32_t number = kind == 0xb0 ? m.data1 : kind == 0xd0 ? 128 : kind == 0xe0 ? 129 : -1;
            if (number < 0 || number >= controllerNumbers) continue;
            int32_t id = controllerMap_[size_t(channel * controllerNumbers + number)];
            if (id < 0) continue;
            // Channel pressure carries its value in the first data byte, controllers in the
            // second. Pitch bend joins both into 14 bits: the centre, 64 and 0, is 8192 / 16383,
            // just over 0.5, and 127 and 127 give 1.
            double value = kind == 0xb0 ? m.data2 / 127.0
                           : kind == 0xd0 ? m.data1 / 127.0
                                          : ((m.data2 << 7) | m.data1) / 16383.0;
            inputChanges_->add(v3_param_id(id), at, value);
            continue;
        }
        // Events beyond the list's fixed capacity are dropped, as the render thread must not
        // allocate.
        if (events_.count < events_.events.size()) events_.events[events_.count++] = event;
    }
}

void Vst3Unit::stageChanges() {
    // One flag spares the walk over all the slots in blocks where nothing was set.
    if (!anyPending_.exchange(false)) return;
    for (size_t i = 0; i < slotCount_; ++i)
        if (slots_[i].pending.exchange(false)) inputChanges_->add(slots_[i].id, 0, slots_[i].normalised.load());
}

void Vst3Unit::fillContext(const TimeStamp& time, uint32_t offset) {
    v3_process_context& c = context_;
    c = {};
    c.sample_rate = sampleRate();
    // The time stamp belongs to the start of the render, so each later chunk adds its offset.
    c.continuous_time_in_samples = int64_t(time.sampleTime) + offset;
    c.project_time_in_samples = c.continuous_time_in_samples;
    c.state = V3_PROCESS_CTX_CONT_TIME_VALID;
    double tempo = 0, numerator = 4, beat = 0, downbeat = 0;
    long denominator = 4, toNextBeat = 0;
    uint32_t flags = 0;
    double sample = 0;
    if (transportState(&flags, &sample, nullptr, nullptr)) {
        // The project position moves on within the render only while the transport runs; when
        // stopped, all chunks see the same one.
        c.project_time_in_samples = int64_t(sample) + (flags & transport::moving ? offset : 0);
        if (flags & transport::moving) c.state |= V3_PROCESS_CTX_PLAYING;
        if (flags & transport::recording) c.state |= V3_PROCESS_CTX_RECORDING;
    }
    if (musicalContext(&tempo, &numerator, &denominator, &beat, &toNextBeat, &downbeat) && tempo > 0) {
        // The offset in quarter notes: at 120 bpm and 48000 Hz, 4096 frames are 4096 * 120 / 60 /
        // 48000, about 0.17. Without a transport state the flags stay 0 and nothing is added.
        const double ahead = (flags & transport::moving) ? offset * tempo / 60.0 / sampleRate() : 0;
        c.bpm = tempo;
        c.time_sig_numerator = int32_t(numerator);
        c.time_sig_denom = int32_t(denominator);
        c.project_time_quarters = beat + ahead;
        c.bar_position_quarters = downbeat;
        c.state |= V3_PROCESS_CTX_TEMPO_VALID | V3_PROCESS_CTX_TIME_SIG_VALID | V3_PROCESS_CTX_PROJECT_TIME_VALID |
                   V3_PROCESS_CTX_BAR_POSITION_VALID;
    }
}

void Vst3Unit::takeOutputChanges() {
    for (int32_t i = 0; i < outputChanges_->count; ++i) {
        const ParameterQueue& q = outputChanges_->queues[size_t(i)];
        Slot* s = q.count ? slot(q.id) : nullptr;
        // Only the last point of a queue counts, as it is the value at the chunk's end. It is not
        // marked pending, because the processor is where it came from.
        if (s) s->normalised.store(q.points[size_t(q.count - 1)].second);
    }
    outputChanges_->clear();
}

Status Vst3Unit::render(RenderFlags*, const TimeStamp& time, uint32_t bus, uint32_t frames, BufferList& list) {
    if (!initialized() || !active_) return status::uninitialized;
    if (Status s = checkOutputList(bus, frames, list, maxBlock)) return s;
    collectEvents(frames);
    inputChanges_->clear();
    // Has to precede takeParameterEvents(), which overwrites the slots' values: a change pending
    // for frame 0 would otherwise be sent with the value of a move that comes later in the block.
    stageChanges();
    takeParameterEvents(frames);
    // The lists and the context are passed by pointer and refilled in place for each chunk, so
    // apart from the frame count this is set up once.
    v3_process_data data{};
    data.process_mode = offline_.load() ? V3_OFFLINE : V3_REALTIME;
    data.symbolic_sample_size = V3_SAMPLE_32;
    data.num_input_buses = int32_t(inputBuffers_.size());
    data.num_output_buses = int32_t(outputBuffers_.size());
    data.inputs = inputBuffers_.data();
    data.outputs = outputBuffers_.data();
    data.input_params = inputChanges_->as();
    data.output_params = outputChanges_->as();
    data.input_events = events_.as();
    data.ctx = &context_;
    for (uint32_t offset = 0; offset < frames;) {
        const uint32_t chunk = std::min(frames - offset, maxBlock);
        if (!inputs_.empty() && !inputs_[0].pointers.empty())
            if (Status s = pullInputPorts(time, offset, chunk, inputs_[0].pointers.data(), inputs_[0].pointers.size(),
                                          silence_.data()))
                return s;
        stageMoves(offset, chunk);
        stageEvents(offset, chunk);
        fillContext(time, offset);
        data.nframes = int32_t(chunk);
        v3_cpp_obj(processor_)->process(processor_, &data);
        takeOutputChanges();
        // Cleared after each chunk, so that the changes staged for the start of the block are not
        // repeated in the next one.
        inputChanges_->clear();
        deliverChunk(list, outputs_[0].pointers.data(), outputs_[0].pointers.size(), offset, chunk, frames);
        offset += chunk;
    }
    return status::ok;
}

// ---- State: the component's stream and the controller's.

void Vst3Unit::sendComponentStateToController() {
    Stream state;
    if (v3_cpp_obj(component_)->get_state(component_, state.as()) != V3_OK) return;
    // The component's writing left the stream at its end; the controller has to read from the
    // beginning.
    state.position = 0;
    v3_cpp_obj(controller_)->set_component_state(controller_, state.as());
}

PropertyDict Vst3Unit::fullState() const {
    PropertyDict state;
    Stream component;
    if (v3_cpp_obj(component_)->get_state(component_, component.as()) == V3_OK) state["component"] = component.data;
    if (controller_) {
        Stream controller;
        if (v3_cpp_obj(controller_)->get_state(controller_, controller.as()) == V3_OK)
            state["controller"] = controller.data;
    }
    PropertyDict values;
    // Keyed by the plug-in's id as decimal text rather than by index, since indices shift when a
    // plug-in gains or loses parameters.
    for (size_t i = 0; i < slotCount_; ++i) values[std::to_string(slots_[i].id)] = slots_[i].normalised.load();
    state["parameters"] = std::move(values);
    return state;
}

std::optional<Error> Vst3Unit::setFullState(const PropertyDict& state) {
    // Null both for a missing entry and for one of another type. That is enough for the component,
    // which is required; the optional controller entry needs the extra test below to tell the two
    // apart.
    auto bytes = [&](const char* key) -> const Bytes* {
        auto it = state.find(key);
        return it == state.end() ? nullptr : it->second.get<Bytes>();
    };
    const Bytes* component = bytes("component");
    const Bytes* controller = bytes("controller");
    if (!component)
        return Error{"The state of " + quoted(name_) + " has no \"component\" data.", status::invalidProperty};
    if (state.contains("controller") && !controller)
        return Error{"The state of " + quoted(name_) + " has a \"controller\" entry that is no data.",
                     status::invalidProperty};
    // Checked whole before anything changes, so that a bad state leaves the unit as it was.
    std::vector<std::pair<Slot*, double>> values;
    if (auto at = state.find("parameters"); at != state.end()) {
        const auto* list = at->second.get<PropertyDict>();
        if (!list)
            return Error{"The state of " + quoted(name_) + " has a \"parameters\" entry that is no dictionary.",
                         status::invalidProperty};
        for (const auto& [key, value] : *list) {
            const double* number = value.get<double>();
            v3_param_id id = 0;
            auto [end, failed] = std::from_chars(key.data(), key.data() + key.size(), id);
            // The whole key must be a number that fits an id: "12x" stops early and 4294967296 is
            // out of range, so both are passed over like unknown parameters.
            Slot* s = failed == std::errc() && end == key.data() + key.size() ? slot(id) : nullptr;
            // A parameter this version of the plug-in no longer has; or the program
            // change, which would set the program's values over the state's own.
            if (!s || s->programChange) continue;
            // Negated so that NaN is refused too.
            if (!number || !(*number >= 0 && *number <= 1))
                return Error{"The parameter " + quoted(s->described.name) + " of " + quoted(name_) +
                                 " is not a number from 0 to 1.",
                             status::invalidProperty};
            values.emplace_back(s, *number);
        }
    }
    Stream stream(*component);
    // The component goes first: if it refuses, the controller and the slots have not been touched.
    if (v3_cpp_obj(component_)->set_state(component_, stream.as()) != V3_OK)
        return Error{"The plug-in " + quoted(name_) + " refused its saved state.", status::invalidProperty};
    if (controller_) {
        if (separateController_) {
            // A new stream, because the component has read the first one and moved its position.
            Stream copy(*component);
            v3_cpp_obj(controller_)->set_component_state(controller_, copy.as());
        }
        if (controller) {
            Stream controllerStream(*controller);
            v3_cpp_obj(controller_)->set_state(controller_, controllerStream.as());
        }
        // Picks up what the streams set, before the saved values are laid over it.
        readParameters();
    }
    // Applied last, so that the host's saved values win over those in the streams. change() also
    // marks them pending, which brings them to the processor in its next block.
    for (auto [s, value] : values) change(*s, value);
    return std::nullopt;
}

}  // namespace tb::platform::vst3
