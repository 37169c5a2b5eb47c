/*
 * Runs one LADSPA or DSSI plug-in as a unit. Creation loads the file, finds the descriptor by its
 * identity, makes an instance and lists its programs; prepare activates the instance, and render
 * refuses to run before that. Control values exist twice: atomics that setters, state and queued
 * events write, and plain floats the plug-in's ports are connected to, filled from the atomics
 * before each chunk. A program choice waits in an atomic of its own until the next render selects
 * it, since selecting rewrites the plain floats.
 */
#include "platform/units/ladspa/LadspaUnit.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/units/formats/FileProvider.h"

namespace tb::platform::ladspa {

namespace {

bool isAudio(LADSPA_PortDescriptor p) { return LADSPA_IS_PORT_AUDIO(p); }
bool isInput(LADSPA_PortDescriptor p) { return LADSPA_IS_PORT_INPUT(p); }

}  // namespace

// The handle is null where dlopen failed. Descriptors point into the loaded file, so whoever uses
// them has to hold the library as well.
Library::~Library() {
    if (handle) dlclose(handle);
}

// The entry must be the one that belongs to the format `dssi` names, since it is cast to that
// function type. Past the last plug-in `ladspa` comes back null, which is what callers test.
Descriptors descriptorsAt(void* entry, bool dssi, unsigned long index) {
    Descriptors d;
    if (dssi) {
        d.dssi = reinterpret_cast<DSSI_Descriptor_Function>(entry)(index);
        d.ladspa = d.dssi ? d.dssi->LADSPA_Plugin : nullptr;
    } else {
        d.ladspa = reinterpret_cast<LADSPA_Descriptor_Function>(entry)(index);
    }
    return d;
}

// A LADSPA plug-in goes by its number and label, as in "1234:amp"; a DSSI one by its file name and
// label, so "/usr/lib/dssi/synth.so" with the label "poly" gives "synth.so:poly". Without a slash,
// npos + 1 wraps to 0 and the whole name is used.
std::string identityOf(const std::string& file, const Descriptors& d) {
    const std::string label = d.ladspa->Label ? d.ladspa->Label : "";
    if (d.dssi) return file.substr(file.find_last_of('/') + 1) + ":" + label;
    return std::to_string(d.ladspa->UniqueID) + ":" + label;
}

// Fails with empty descriptors and `error` set. `library` is handed out along with the result,
// because the descriptors are valid only while it stays loaded.
Descriptors findDescriptors(const std::string& file, const std::string& identity, bool dssi,
                            std::shared_ptr<Library>& library, std::optional<Error>& error) {
    library = std::make_shared<Library>();
    library->handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library->handle) {
        // Read before any other dl call, which would replace or clear the message.
        const char* why = dlerror();
        error = Error{"The plug-in file " + quoted(file) + " cannot be loaded: " + (why ? why : "unknown error") + ".",
                      status::failedInitialization};
        return {};
    }
    const char* format = dssi ? "DSSI" : "LADSPA";
    void* entry = dlsym(library->handle, dssi ? "dssi_descriptor" : "ladspa_descriptor");
    if (!entry) {
        error = Error{"The file " + quoted(file) + " is no " + format + " plug-in: it has no entry point.",
                      status::failedInitialization};
        return {};
    }
    for (unsigned long i = 0;; ++i) {
        Descriptors d = descriptorsAt(entry, dssi, i);
        if (!d.ladspa) break;
        if (identityOf(file, d) == identity) return d;
    }
    error = Error{"The plug-in " + quoted(identity) + " is not installed.", status::invalidProperty};
    return {};
}

namespace {

// Both formats share this; the lambda carries `dssi` along to the search and the unit.
std::shared_ptr<Unit> makeFrom(const std::string& identifier, bool dssi, std::optional<Error>& error) {
    return formats::makeIdentified(identifier, error, [dssi](const std::string& file, const std::string& id,
                                                             std::optional<Error>& e) {
        return LadspaUnit::create(file, id, dssi, e);
    });
}

}  // namespace

std::shared_ptr<Unit> make(const std::string& identifier, std::optional<Error>& error) {
    return makeFrom(identifier, false, error);
}

std::shared_ptr<Unit> makeDssi(const std::string& identifier, std::optional<Error>& error) {
    return makeFrom(identifier, true, error);
}

std::shared_ptr<LadspaUnit> LadspaUnit::create(const std::string& file, const std::string& identity, bool dssi,
                                               std::optional<Error>& error) {
    std::shared_ptr<Library> library;
    Descriptors d = findDescriptors(file, identity, dssi, library, error);
    if (!d.ladspa) return nullptr;
    std::shared_ptr<LadspaUnit> unit(new LadspaUnit(std::move(library), d));
    // The constructor has sorted the ports by now, so a plug-in without audio out is turned away
    // before it is instantiated.
    if (unit->audioOuts_.empty()) {
        error = Error{"The plug-in " + quoted(unit->name_) + " has no audio output.", status::formatNotSupported};
        return nullptr;
    }
    if (!unit->instantiate(unit->sampleRate())) {
        error = Error{"The plug-in " + quoted(unit->name_) + " refused to start.", status::failedInitialization};
        return nullptr;
    }
    // Programs are asked of an instance, so this has to follow instantiate.
    unit->listPrograms();
    return unit;
}

// The unit has one output bus, and one input bus if at least one port takes audio. The per-port
// arrays have a slot for every port, used or not, so that a port number indexes each of them
// directly.
LadspaUnit::LadspaUnit(std::shared_ptr<Library> library, Descriptors descriptors)
    : Unit(std::any_of(descriptors.ladspa->PortDescriptors,
                       descriptors.ladspa->PortDescriptors + descriptors.ladspa->PortCount,
                       [](auto p) { return isAudio(p) && isInput(p); }) ? 1 : 0,
           1),
      library_(std::move(library)),
      descriptor_(descriptors.ladspa),
      dssi_(descriptors.dssi),
      name_(descriptor_->Name ? descriptor_->Name : descriptor_->Label),
      controls_(descriptor_->PortCount, 0.f),
      values_(std::make_unique<std::atomic<float>[]>(descriptor_->PortCount)),
      audio_(descriptor_->PortCount),
      silence_(maxBlock, 0.f) {
    const LADSPA_Descriptor* d = descriptor_;
    for (uint32_t p = 0; p < d->PortCount; ++p) {
        LADSPA_PortDescriptor kind = d->PortDescriptors[p];
        if (isAudio(kind)) {
            // Sized once: the pointers kept here and the ones given to connect_port refer to this
            // storage, so resizing it later would leave them dangling.
            audio_[p].assign(maxBlock, 0.f);
            (isInput(kind) ? audioIns_ : audioOuts_).push_back(audio_[p].data());
        } else if (isInput(kind)) {
            values_[p].store(describe(p, sampleRate()).defaultValue);
        } else if (d->PortNames && d->PortNames[p] &&
                   (!std::strcmp(d->PortNames[p], "latency") || !std::strcmp(d->PortNames[p], "_latency"))) {
            // A control output by one of these two names reports the plug-in's delay; runChunk
            // reads it after each run.
            latencyPort_ = int32_t(p);
        }
    }
}

// An active instance is deactivated before its cleanup. The library is a member and is let go
// after this body, so the plug-in's code is still loaded for these calls.
LadspaUnit::~LadspaUnit() {
    if (handle_) {
        if (active_ && descriptor_->deactivate) descriptor_->deactivate(handle_);
        if (descriptor_->cleanup) descriptor_->cleanup(handle_);
    }
}

// Replaces the instance with one at `rate`, since LADSPA fixes the rate when an instance is made.
// What the old instance had been told is given again: port connections, accepted configuration and
// program. On failure the handle is null, so the next prepare tries again.
bool LadspaUnit::instantiate(double rate) {
    if (handle_ && descriptor_->cleanup) descriptor_->cleanup(handle_);
    handle_ = descriptor_->instantiate(descriptor_, static_cast<unsigned long>(rate));
    handleRate_ = rate;
    if (!handle_) return false;
    // Every port must be connected before the plug-in runs. Audio ports have a buffer; any other
    // port has an empty one and gets its slot in `controls_`.
    for (uint32_t p = 0; p < descriptor_->PortCount; ++p)
        descriptor_->connect_port(handle_, p, audio_[p].empty() ? &controls_[p] : audio_[p].data());
    if (dssi_ && dssi_->configure)
        for (const auto& [key, value] : configured_) std::free(dssi_->configure(handle_, key.c_str(), value.c_str()));
    // A fresh instance has selected nothing: the program is given again before it runs.
    if (int32_t program = program_.exchange(-1); program >= 0 && pendingProgram_.load() < 0) {
        // The values may have been changed since the program was chosen, so selecting it again
        // must not replace them. With program 3 selected and a control since moved to 0.7, the new
        // instance gets program 3 and the control stays at 0.7. A choice still pending is newer
        // and is left to win.
        keepControls_.store(true);
        pendingProgram_.store(program);
    }
    return true;
}

// Fills `programs_`, whose index is the number the program parameter, the state and the pending
// choice use; the plug-in's own bank and program numbers are used for selecting. A nameless
// program is called by its place, counted from 1.
void LadspaUnit::listPrograms() {
    if (!dssi_ || !dssi_->get_program) return;
    for (unsigned long i = 0;; ++i) {
        const DSSI_Program_Descriptor* p = dssi_->get_program(handle_, i);
        if (!p) break;
        programs_.push_back({p->Bank, p->Program, p->Name ? p->Name : std::to_string(i + 1)});
    }
    // As a player expects of a synth just loaded: its first program.
    if (!programs_.empty() && program_.load() < 0 && pendingProgram_.load() < 0) pendingProgram_.store(0);
}

Status LadspaUnit::prepare() {
    // The instance made at creation serves as long as the rate has not changed since.
    if (!handle_ || handleRate_ != sampleRate()) {
        if (!instantiate(sampleRate())) return status::failedInitialization;
    }
    if (descriptor_->activate) descriptor_->activate(handle_);
    active_ = true;
    // The ranges at this rate, for changes the render thread applies.
    bounds_.assign(descriptor_->PortCount, {0.f, 0.f});
    for (uint32_t p = 0; p < descriptor_->PortCount; ++p)
        if (isControlInput(p)) {
            const Parameter d = describe(p, sampleRate());
            // Kept so that applyParameterEvents can clamp by lookup instead of working out the
            // hints for each event. Ports that are no control input keep {0, 0}, which is not
            // read.
            bounds_[p] = {d.minimum, d.maximum};
        }
    return status::ok;
}

// The instance is kept, so a later prepare at the same rate just activates it again.
void LadspaUnit::release() {
    if (handle_ && active_ && descriptor_->deactivate) descriptor_->deactivate(handle_);
    active_ = false;
}

// ---- Parameters: the control inputs, by port index, described from their hints.

bool LadspaUnit::isControlInput(uint32_t port) const {
    // The bound is tested first, so callers may pass any parameter id.
    if (port >= descriptor_->PortCount) return false;
    LADSPA_PortDescriptor kind = descriptor_->PortDescriptors[port];
    return !isAudio(kind) && isInput(kind);
}

// Turns a port's hints into a range that has high above low and holds the default. Missing bounds
// are made up, and a default the hints do not name becomes the low end.
Parameter LadspaUnit::describe(uint32_t port, double rate) const {
    const LADSPA_PortRangeHint& hint = descriptor_->PortRangeHints[port];
    const LADSPA_PortRangeHintDescriptor h = hint.HintDescriptor;
    // Such bounds are multiples of the sample rate: 0 to 0.5 at 48000 becomes 0 to 24000.
    const float scale = LADSPA_IS_HINT_SAMPLE_RATE(h) ? float(rate) : 1.f;
    // The default is a number within these bits, not a set of flags, so it is compared whole.
    const int preset = h & LADSPA_HINT_DEFAULT_MASK;
    // The defaults that name a value, which an open range must reach.
    std::optional<float> fixed;
    if (preset == LADSPA_HINT_DEFAULT_0) fixed = 0.f;
    if (preset == LADSPA_HINT_DEFAULT_1) fixed = 1.f;
    if (preset == LADSPA_HINT_DEFAULT_100) fixed = 100.f;
    if (preset == LADSPA_HINT_DEFAULT_440) fixed = 440.f;
    const float reach = fixed.value_or(0.f);
    const bool below = LADSPA_IS_HINT_BOUNDED_BELOW(h), above = LADSPA_IS_HINT_BOUNDED_ABOVE(h);
    float low = below ? hint.LowerBound * scale : 0.f;
    // An open top lies at least 1 above the bottom and reaches the default: a lower bound of 5
    // alone gives 5 to 6, and no bounds with the default 440 give 0 to 440.
    float high = above ? hint.UpperBound * scale : std::max({low + 1.f, 1.f, reach});
    // An open bottom lies at least 1 below the top: an upper bound of -10 alone gives -11 to -10.
    if (!below) low = std::min({low, high - 1.f, reach});
    if (LADSPA_IS_HINT_TOGGLED(h)) low = 0, high = 1;
    // Equal or reversed bounds would leave no range, and clamp needs them in order: 3 and 3 become
    // 3 to 4.
    if (!(high > low)) high = low + 1;
    // A logarithm needs a positive low end; without one the port is treated as linear.
    const bool logarithmic = LADSPA_IS_HINT_LOGARITHMIC(h) && low > 0;
    // The point `t` of the way from low to high, on the port's scale.
    auto between = [&](float t) {
        // Halfway from 20 to 20000 is about 632 on the logarithmic scale and 10010 on the linear
        // one.
        return logarithmic ? std::exp(std::log(low) * (1 - t) + std::log(high) * t) : low * (1 - t) + high * t;
    };
    float value = fixed.value_or(low);
    if (preset == LADSPA_HINT_DEFAULT_LOW) value = between(0.25f);
    if (preset == LADSPA_HINT_DEFAULT_MIDDLE) value = between(0.5f);
    if (preset == LADSPA_HINT_DEFAULT_HIGH) value = between(0.75f);
    if (preset == LADSPA_HINT_DEFAULT_MAXIMUM) value = high;
    const bool stepped = LADSPA_IS_HINT_INTEGER(h) || LADSPA_IS_HINT_TOGGLED(h);
    // The middle of 0 and 5 is 2.5 and becomes 3. Rounding can leave the range, as 2.6 becomes 3
    // under a top of 2.6, and the clamp below brings it back.
    if (LADSPA_IS_HINT_INTEGER(h)) value = std::round(value);
    const char* name = descriptor_->PortNames && descriptor_->PortNames[port] ? descriptor_->PortNames[port] : "";
    // Steps win over the logarithmic hint, though that hint has already shaped the default.
    const Scale spread = stepped ? Scale::stepped : logarithmic ? Scale::logarithmic : Scale::linear;
    return {port, name, low, high, std::clamp(value, low, high), {}, spread};
}

std::vector<Parameter> LadspaUnit::parameters() const {
    std::vector<Parameter> list;
    for (uint32_t p = 0; p < descriptor_->PortCount; ++p)
        if (isControlInput(p)) list.push_back(describe(p, sampleRate()));
    // The program choice appears as one more stepped parameter: three programs give 0 to 2.
    if (!programs_.empty())
        list.push_back({programParameter(), "Program", 0, float(programs_.size() - 1), 0, {}, Scale::stepped});
    return list;
}

float LadspaUnit::parameter(uint32_t id) const {
    if (id == programParameter()) {
        // A pending choice is reported before the selected one, so a program just set reads back
        // at once, before a block has selected it. With neither, -1 becomes 0.
        int32_t pending = pendingProgram_.load();
        return float(std::max(pending >= 0 ? pending : program_.load(), 0));
    }
    return isControlInput(id) ? values_[id].load() : 0.f;
}

void LadspaUnit::setParameter(uint32_t id, float value) {
    // A NaN would pass through clamp, and lround has no defined result for it or for infinity.
    if (!std::isfinite(value)) return;
    if (id == programParameter() && !programs_.empty()) {
        // Rounded and held to the list: with three programs 1.6 gives 2, and so does 7. The
        // plug-in is told by the next render, not here.
        pendingProgram_.store(std::clamp(int32_t(std::lround(value)), 0, int32_t(programs_.size() - 1)));
        return;
    }
    if (!isControlInput(id)) return;
    Parameter p = describe(id, sampleRate());
    values_[id].store(std::clamp(value, p.minimum, p.maximum));
}

std::vector<UnitProgram> LadspaUnit::programs() const {
    // Bank names are given when at least two programs differ in bank. With no programs the test is
    // not called, so front() is not reached.
    const bool banks = std::any_of(programs_.begin(), programs_.end(),
                                   [&](const auto& p) { return p.bank != programs_.front().bank; });
    std::vector<UnitProgram> list;
    for (const auto& p : programs_) list.push_back({banks ? "Bank " + std::to_string(p.bank) : "", p.name});
    return list;
}

// Empties the queue at the start of a block. Events are applied in queue order, so the last one
// for a control decides, and their offsets are not used: a change holds from the first frame.
void LadspaUnit::applyParameterEvents() {
    for (ParameterEvent e; popParameter(e);) {
        if (!std::isfinite(e.value)) continue;
        if (e.id == programParameter() && !programs_.empty())
            pendingProgram_.store(std::clamp(int32_t(std::lround(e.value)), 0, int32_t(programs_.size() - 1)));
        else if (e.id < bounds_.size() && isControlInput(e.id))
            values_[e.id].store(std::clamp(e.value, bounds_[e.id][0], bounds_[e.id][1]));
    }
}

std::vector<std::string> LadspaUnit::programNames() const {
    std::vector<std::string> names;
    for (const Program& p : programs_) names.push_back(p.name);
    return names;
}

// ---- State: the control values.

PropertyDict LadspaUnit::fullState() const {
    PropertyDict controls;
    // Controls are keyed by port number as text, because names need not be unique: port 3 at 0.5
    // is stored as "3": 0.5.
    for (uint32_t p = 0; p < descriptor_->PortCount; ++p)
        if (isControlInput(p)) controls[std::to_string(p)] = double(values_[p].load());
    PropertyDict state;
    state["controls"] = std::move(controls);
    // This is the pending program if there is one, so a state saved right after a choice has the
    // new program.
    if (!programs_.empty()) state["program"] = int64_t(parameter(programParameter()));
    if (!configured_.empty()) {
        PropertyDict configure;
        for (const auto& [key, value] : configured_) configure[key] = value;
        state["configure"] = std::move(configure);
    }
    return state;
}

// Reads and checks the controls, program and configuration into locals first, then applies them in
// that order. Controls missing from the state keep their values, and keys that match no control
// input are ignored.
std::optional<Error> LadspaUnit::setFullState(const PropertyDict& state) {
    auto it = state.find("controls");
    const auto* controls = it == state.end() ? nullptr : it->second.get<PropertyDict>();
    if (!controls)
        return Error{"The state of " + quoted(name_) + " has no \"controls\" dictionary.", status::invalidProperty};
    // Checked whole before any value changes, so that a bad state leaves the unit as it was.
    std::vector<std::pair<uint32_t, double>> found;
    for (uint32_t p = 0; p < descriptor_->PortCount; ++p) {
        if (!isControlInput(p)) continue;
        auto v = controls->find(std::to_string(p));
        if (v == controls->end()) continue;
        std::optional<double> number;
        // A whole number may come as an integer, so both number types are taken.
        if (const auto* d = v->second.get<double>()) number = *d;
        else if (const auto* n = v->second.get<int64_t>()) number = double(*n);
        if (!number || !std::isfinite(*number))
            return Error{"The control " + quoted(describe(p, sampleRate()).name) + " of " + quoted(name_) +
                             " is not a number.",
                         status::invalidProperty};
        found.emplace_back(p, *number);
    }
    std::optional<int64_t> program;
    if (auto at = state.find("program"); at != state.end()) {
        const auto* number = at->second.get<int64_t>();
        if (!number || *number < 0 || size_t(*number) >= programs_.size())
            return Error{"The state of " + quoted(name_) + " names a program it does not have.", status::invalidProperty};
        program = *number;
    }
    std::map<std::string, std::string> configure;
    if (auto at = state.find("configure"); at != state.end()) {
        const auto* keys = at->second.get<PropertyDict>();
        // If the entry is no dictionary, the loop runs over an empty one and the test after it
        // reports the error.
        for (const auto& [key, value] : keys ? *keys : PropertyDict{}) {
            const auto* text = value.get<std::string>();
            if (!text || !dssi_)
                return Error{"The configuration " + quoted(key) + " of " + quoted(name_) + " is not a text.",
                             status::invalidProperty};
            configure[key] = *text;
        }
        if (!keys)
            return Error{"The state of " + quoted(name_) + " has a \"configure\" entry that is no dictionary.",
                         status::invalidProperty};
    }
    if (program) {
        // Raised before the program is stored: a block that came between the two in the other
        // order would select the program without the flag and put its values over the ones
        // restored below.
        keepControls_.store(true);
        setParameter(programParameter(), float(*program));
    }
    // setParameter clamps each value to the port's range at the present rate.
    for (auto [port, value] : found) setParameter(port, float(value));
    for (const auto& [key, value] : configure) {
        if (!configured(key, value))
            return Error{"The plug-in " + quoted(name_) + " refused the configuration " + quoted(key) + ".",
                         status::invalidProperty};
    }
    return std::nullopt;
}

// Offers one setting to the plug-in and says whether it was accepted. DSSI answers null for
// success, else a message the caller has to free. Accepted pairs are remembered, the last value
// for each key, for the saved state and for the next instance.
bool LadspaUnit::configured(const std::string& key, const std::string& value) {
    if (!dssi_ || !dssi_->configure || !handle_) return false;
    char* refusal = dssi_->configure(handle_, key.c_str(), value.c_str());
    std::free(refusal);
    if (refusal) return false;
    configured_[key] = value;
    return true;
}

// ---- Render.

void LadspaUnit::selectPendingProgram() {
    // Needs a DSSI descriptor, which render checks before the call. A pending number is a valid
    // index, since it is stored only when there are programs and after clamping.
    int32_t program = pendingProgram_.load();
    if (program < 0) return;
    // Taken and cleared together, so that the flag covers this one selection and the next choice
    // brings its own values again.
    const bool keep = keepControls_.exchange(false);
    if (!dssi_->select_program) {
        // The plug-in cannot select, so the request is dropped; the exchange spares a different
        // choice made meanwhile.
        pendingProgram_.compare_exchange_strong(program, -1);
        return;
    }
    // The plug-in sets the controls its program holds and leaves the others as they are.
    for (uint32_t port = 0; port < descriptor_->PortCount; ++port)
        if (isControlInput(port)) controls_[port] = values_[port].load();
    const Program& p = programs_[size_t(program)];
    dssi_->select_program(handle_, p.bank, p.program);
    program_.store(program);
    // Taken off only now, so that a state read meanwhile never finds the old program; one
    // chosen meanwhile stays for the next block.
    pendingProgram_.compare_exchange_strong(program, -1);
    // The values stay as they were and are copied over the program's before the first chunk runs.
    // Otherwise the lines below take over what the program set, so that parameters and state show
    // it.
    if (keep) return;
    for (uint32_t port = 0; port < descriptor_->PortCount; ++port)
        if (isControlInput(port)) values_[port].store(controls_[port]);
}

// Turns the queued MIDI into sequencer events for one block, sorted by frame, as runPlugin needs
// to cut them into chunks.
void LadspaUnit::collectEvents(uint32_t frames) {
    eventCount_ = 0;
    MidiEvent e;
    // Room is tested before popping, so an event is not taken from the queue without a slot for
    // it.
    while (eventCount_ < events_.size() && popMidi(e)) {
        snd_seq_event_t event{};
        // The low four bits are the channel, the high four the kind: 0x93 is a note on, channel 3
        // counted from 0.
        const uint8_t channel = e.status & 0x0f;
        auto note = [&](snd_seq_event_type_t type) {
            event.type = type;
            event.data.note.channel = channel;
            event.data.note.note = e.data1;
            event.data.note.velocity = e.data2;
        };
        auto control = [&](snd_seq_event_type_t type, unsigned int param, int value) {
            event.type = type;
            event.data.control.channel = channel;
            event.data.control.param = param;
            event.data.control.value = value;
        };
        switch (e.status & 0xf0) {
        // In MIDI a note on with velocity 0 means note off.
        case 0x90: note(e.data2 ? SND_SEQ_EVENT_NOTEON : SND_SEQ_EVENT_NOTEOFF); break;
        case 0x80: note(SND_SEQ_EVENT_NOTEOFF); break;
        case 0xa0: note(SND_SEQ_EVENT_KEYPRESS); break;
        case 0xb0: control(SND_SEQ_EVENT_CONTROLLER, e.data1, e.data2); break;
        case 0xc0: control(SND_SEQ_EVENT_PGMCHANGE, 0, e.data1); break;
        case 0xd0: control(SND_SEQ_EVENT_CHANPRESS, 0, e.data1); break;
        // Two 7-bit halves, the low one first, centred on 0: 0 and 64 give 0, 0 and 0 give -8192,
        // 127 and 127 give 8191.
        case 0xe0: control(SND_SEQ_EVENT_PITCHBEND, 0, ((e.data2 << 7) | e.data1) - 8192); break;
        // Other messages are dropped and use no slot, since the count is raised further down.
        default: continue;
        }
        // Late events (offsets past the block) sound at its last frame.
        event.time.tick = std::min(e.offset, frames ? frames - 1 : 0);
        // Insertion keeps events of the same frame in the order they were sent.
        uint32_t i = eventCount_++;
        while (i > 0 && events_[i - 1].time.tick > event.time.tick) {
            events_[i] = events_[i - 1];
            --i;
        }
        events_[i] = event;
    }
}

void LadspaUnit::runChunk(uint32_t offset, uint32_t chunk) {
    runPlugin(offset, chunk);
    // Read after the run, because the plug-in writes this port while it runs.
    if (latencyPort_ >= 0) latency_.store(controls_[size_t(latencyPort_)]);
}

void LadspaUnit::runPlugin(uint32_t offset, uint32_t chunk) {
    // A DSSI plug-in without a synth function runs as a plain LADSPA one, and the block's events
    // are not passed to it.
    if (!dssi_ || (!dssi_->run_synth && !dssi_->run_multiple_synths)) {
        descriptor_->run(handle_, chunk);
        return;
    }
    // The events of this chunk, their frames made relative to it.
    uint32_t first = 0;
    while (first < eventCount_ && events_[first].time.tick < offset) ++first;
    // With an offset of 1024 and a chunk of 1024, an event at frame 1500 belongs to this chunk and
    // is passed as frame 476; one at 2048 waits for the next.
    uint32_t end = first;
    while (end < eventCount_ && events_[end].time.tick < offset + chunk) events_[end++].time.tick -= offset;
    snd_seq_event_t* events = events_.data() + first;
    unsigned long count = end - first;
    if (dssi_->run_synth) {
        dssi_->run_synth(handle_, chunk, events, count);
    } else {
        LADSPA_Handle handle = handle_;
        // This function takes arrays with one entry for each instance; with a single instance the
        // addresses of single variables serve.
        dssi_->run_multiple_synths(1, &handle, chunk, &events, &count);
    }
    // Back to frames of the block, the measure in which the next chunk's search compares.
    for (uint32_t i = first; i < end; ++i) events_[i].time.tick += offset;
}

Status LadspaUnit::render(RenderFlags*, const TimeStamp& time, uint32_t bus, uint32_t frames, BufferList& list) {
    if (!initialized() || !handle_) return status::uninitialized;
    if (Status s = checkOutputList(bus, frames, list, maxBlock)) return s;
    // Comes before the program selection, so that a program change in the queue is selected in
    // this same block.
    applyParameterEvents();
    if (dssi_) {
        selectPendingProgram();
        collectEvents(frames);
    }
    for (uint32_t offset = 0; offset < frames;) {
        // The port buffers hold maxBlock frames, so a longer block runs in pieces: two and a half
        // times maxBlock takes three chunks.
        uint32_t chunk = std::min(frames - offset, maxBlock);
        if (!audioIns_.empty())
            if (Status s = pullInputPorts(time, offset, chunk, audioIns_.data(), audioIns_.size(), silence_.data()))
                return s;
        // Copied again for each chunk: a value set from another thread meanwhile takes effect at
        // the next chunk, and the plug-in's inputs hold still while it runs.
        for (uint32_t p = 0; p < descriptor_->PortCount; ++p)
            if (isControlInput(p)) controls_[p] = values_[p].load();
        runChunk(offset, chunk);
        deliverChunk(list, audioOuts_.data(), audioOuts_.size(), offset, chunk, frames);
        offset += chunk;
    }
    return status::ok;
}

}  // namespace tb::platform::ladspa
