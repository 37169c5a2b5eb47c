/*
 * Hosts one CLAP plug-in instance behind the Unit interface. Creation opens the library, then
 * builds and initializes the instance on the unit's own main thread, where activation, state,
 * flushes and the editor also run. The render thread gathers parameter changes and MIDI into one
 * time-sorted event list, splits the block into chunks and runs the plug-in on each. The two
 * threads meet in atomics: stored values with pending marks, request flags that a timer polls, and
 * a park state for restarts. CLAP's order must hold: activate, start processing, process, stop
 * processing, deactivate, destroy.
 */
#include "platform/units/clap/ClapUnit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <clap/ext/thread-check.h>
#include <clap/fixedpoint.h>
#include <clap/stream.h>

#include "platform/units/formats/FileProvider.h"

namespace tb::platform::clap {

namespace {

// The log extension of CLAP 1.1.1, which the headers we build against leave out.
constexpr const char* logExtension = "clap.log";
// The values count up from 0 in rising severity, and log() relies on that: it writes whatever is
// at least logWarning (2), so the two misbehaving kinds (5 and 6) are written as well, while debug
// and info are not.
enum : int32_t { logDebug, logInfo, logWarning, logError, logFatal, logHostMisbehaving, logPluginMisbehaving };
// A plug-in casts what hostExtension returns to its own declaration of the log extension, so this
// must stay a struct of exactly this one function pointer with this signature.
struct HostLog {
    void(CLAP_ABI* log)(const clap_host_t* host, int32_t severity, const char* message);
};

// Whether this thread is in one of the plug-in's audio-thread calls.
thread_local const ClapUnit* audioThreadOf = nullptr;

// Marks the current thread as this unit's audio thread for as long as the scope lives.
// isAudioThread and log read the mark. The previous mark is put back rather than cleared, so that
// scopes of different units can nest on one thread.
struct AudioThreadScope {
    const ClapUnit* previous;
    explicit AudioThreadScope(const ClapUnit* unit) : previous(audioThreadOf) { audioThreadOf = unit; }
    ~AudioThreadScope() { audioThreadOf = previous; }
};

// The state as a stream, in and out.
struct Reader {
    // Borrowed: the bytes must outlive the load call that reads through this.
    const Bytes* bytes;
    size_t at = 0;
    // Gives at most what is left, and 0 at the end, which a CLAP stream takes as the end of the
    // data. With 10 bytes and reads of 8, a plug-in gets 8, then 2, then 0.
    static int64_t read(const clap_istream_t* stream, void* buffer, uint64_t size) {
        auto* self = static_cast<Reader*>(stream->ctx);
        const uint64_t n = std::min<uint64_t>(size, self->bytes->size() - self->at);
        std::memcpy(buffer, self->bytes->data() + self->at, n);
        self->at += n;
        return int64_t(n);
    }
};

// Takes the whole buffer in one go and reports its full size, so a plug-in never has to write a
// remainder.
int64_t writeBytes(const clap_ostream_t* stream, const void* buffer, uint64_t size) {
    auto* bytes = static_cast<Bytes*>(stream->ctx);
    const auto* data = static_cast<const uint8_t*>(buffer);
    bytes->insert(bytes->end(), data, data + size);
    return int64_t(size);
}

}  // namespace

std::shared_ptr<Unit> make(const std::string& identifier, std::optional<Error>& error) {
    return formats::makeIdentified(identifier, error, [](const std::string& file, const std::string& id,
                                                         std::optional<Error>& e) { return ClapUnit::create(file, id, e); });
}

// What can be checked from the descriptor is checked before an instance exists, so an unknown id
// or a plug-in without audio output fails without running any of the plug-in's instance code.
std::shared_ptr<ClapUnit> ClapUnit::create(const std::string& file, const std::string& id,
                                           std::optional<Error>& error) {
    std::shared_ptr<Library> library = Library::open(file, error);
    if (!library) return nullptr;
    const clap_plugin_descriptor_t* descriptor = library->descriptor(id);
    if (!descriptor) {
        error = Error{"The plug-in " + quoted(id) + " is not installed.", status::invalidProperty};
        return nullptr;
    }
    const FourCC type = kindOf(*descriptor);
    if (!type) {
        error = Error{"The plug-in " + quoted(descriptor->name ? descriptor->name : id) + " has no audio output.",
                      status::formatNotSupported};
        return nullptr;
    }
    // An instrument gets no input bus, other kinds get one. The constructor is private, which
    // rules out make_shared.
    std::shared_ptr<ClapUnit> unit(new ClapUnit(std::move(library), descriptor, type == kind::instrument ? 0 : 1, 1));
    bool started = false;
    // run waits for the job, so `started` and `error` can be captured by reference. When start
    // fails it leaves plugin_ null, and the destructor then has no instance to destroy a second
    // time.
    unit->main_->run([&] { started = unit->start(error); });
    return started ? unit : nullptr;
}

// Only fills the tables of callbacks; the plug-in is not called yet. The plug-in is handed
// pointers to host_, inEvents_ and outEvents_, and those carry `this`, so the unit must stay at
// one address for its whole life.
ClapUnit::ClapUnit(std::shared_ptr<Library> library, const clap_plugin_descriptor_t* descriptor, uint32_t inputs,
                   uint32_t outputs)
    : Unit(inputs, outputs),
      library_(std::move(library)),
      descriptor_(descriptor),
      name_(descriptor->name && *descriptor->name ? descriptor->name : descriptor->id),
      main_(std::make_unique<MainThread>()),
      inChannels_(0),
      outChannels_(0),
      silence_(maxBlock, 0.f) {
    host_.clap_version = CLAP_VERSION;
    host_.host_data = this;
    host_.name = "Tonebench";
    host_.vendor = "Tonebench";
    host_.url = "";
    host_.version = "0.1";
    host_.get_extension = &ClapUnit::hostExtension;
    host_.request_restart = &ClapUnit::requestRestart;
    host_.request_process = &ClapUnit::requestProcess;
    host_.request_callback = &ClapUnit::requestCallback;
    inEvents_ = {this, &ClapUnit::inputEventCount, &ClapUnit::inputEvent};
    outEvents_ = {this, &ClapUnit::pushOutputEvent};
}

// Teardown calls belong to the plug-in's main thread, so they go through run. The poll timer goes
// first, so that serviceRequests cannot reach a destroyed plug-in.
ClapUnit::~ClapUnit() {
    if (plugin_) {
        main_->run([this] {
            main_->removeTimer(poll_);
            if (active_.load()) deactivate();
            plugin_->destroy(plugin_);
        });
    }
    // main_ is declared before the event and parameter members, which would therefore be destroyed
    // ahead of it. Resetting it here ends it while all that its jobs and timers use still exists.
    main_.reset();
}

// Every failure path destroys the instance and leaves plugin_ null, since the destructor and
// render take a non-null plugin_ for a started plug-in.
bool ClapUnit::start(std::optional<Error>& error) {
    const clap_plugin_factory_t* factory = library_->factory();
    plugin_ = factory->create_plugin(factory, &host_, descriptor_->id);
    if (!plugin_ || !plugin_->init(plugin_)) {
        if (plugin_) plugin_->destroy(plugin_);
        plugin_ = nullptr;
        error = Error{"The plug-in " + quoted(name_) + " refused to start.", status::failedInitialization};
        return false;
    }
    // Asked for only after init, as CLAP forbids get_extension before it. A missing extension
    // gives null, which the users of these pointers test for.
    auto extension = [this](const char* id) { return plugin_->get_extension(plugin_, id); };
    params_ = static_cast<const clap_plugin_params_t*>(extension(CLAP_EXT_PARAMS));
    state_ = static_cast<const clap_plugin_state_t*>(extension(CLAP_EXT_STATE));
    latencyExtension_ = static_cast<const clap_plugin_latency_t*>(extension(CLAP_EXT_LATENCY));
    timers_ = static_cast<const clap_plugin_timer_support_t*>(extension(CLAP_EXT_TIMER_SUPPORT));
    gui_ = static_cast<const clap_plugin_gui_t*>(extension(CLAP_EXT_GUI));
    // An interface lacking one of these functions counts as none at all, so the code that uses
    // gui_ need not test each function.
    if (gui_ && (!gui_->is_api_supported || !gui_->create || !gui_->destroy || !gui_->set_parent || !gui_->show ||
                 !gui_->get_size || !gui_->set_size))
        gui_ = nullptr;
    learnPorts();
    if (!outChannels_) {
        error = Error{"The plug-in " + quoted(name_) + " has no audio output.", status::formatNotSupported};
        plugin_->destroy(plugin_);
        plugin_ = nullptr;
        return false;
    }
    learnParameters();
    // Sized once here because render must not allocate. There is room for a full MIDI queue and
    // one pending value per parameter; flushParameters relies on the latter and writes without a
    // bounds check. Queued parameter changes share the room, and addEvent drops what does not fit.
    events_.resize(MidiQueue::capacity + paramInfo_.size());
    // Requests from the plug-in are only flags, so each waits up to about 10 ms for this tick.
    poll_ = main_->addTimer(std::chrono::milliseconds(10), [this](uint32_t) { serviceRequests(); });
    return true;
}

// Sets the channel counts and allocates the chunk buffers. It is meant to run once, before any
// render: the pointer lists are appended to, and audioIn_ and audioOut_ point into their arrays,
// which must not be reallocated afterwards.
void ClapUnit::learnPorts() {
    auto* audio = static_cast<const clap_plugin_audio_ports_t*>(plugin_->get_extension(plugin_, CLAP_EXT_AUDIO_PORTS));
    // The main port of each side, else its first.
    auto channels = [&](bool input) -> uint32_t {
        // Without the audio-ports extension both sides count 0 channels, and start then refuses
        // the plug-in for having no output.
        if (!audio || !audio->count || !audio->get) return 0;
        const uint32_t count = audio->count(plugin_, input);
        uint32_t found = 0;
        for (uint32_t i = 0; i < count; ++i) {
            clap_audio_port_info_t info{};
            if (!audio->get(plugin_, i, input, &info)) continue;
            // A main port ends the search at once. With a first port of two channels that is not
            // main and a second, mono one that is, `found` becomes 2 but 1 is returned.
            if (info.flags & CLAP_AUDIO_PORT_IS_MAIN) return std::min(info.channel_count, 2u);
            if (i == 0) found = std::min(info.channel_count, 2u);
        }
        return found;
    };
    // A unit without an input bus keeps 0 channels even if the plug-in has input ports; render
    // then pulls nothing and passes no input buffer.
    inChannels_ = inputBusCount() ? channels(true) : 0;
    outChannels_ = channels(false);
    auto buffers = [](uint32_t n, std::vector<std::vector<float>>& storage, std::vector<float*>& pointers) {
        storage.assign(n, std::vector<float>(maxBlock, 0.f));
        for (auto& b : storage) pointers.push_back(b.data());
    };
    buffers(inChannels_, inBuffers_, inPointers_);
    buffers(outChannels_, outBuffers_, outPointers_);
    // The second field is the 64-bit sample data, null because only 32-bit samples are exchanged;
    // the last two are the port's latency and its mask of constant channels.
    audioIn_ = {inPointers_.data(), nullptr, inChannels_, 0, 0};
    audioOut_ = {outPointers_.data(), nullptr, outChannels_, 0, 0};

    auto* notes = static_cast<const clap_plugin_note_ports_t*>(plugin_->get_extension(plugin_, CLAP_EXT_NOTE_PORTS));
    clap_note_port_info_t info{};
    if (notes && notes->count && notes->get && notes->count(plugin_, true) > 0 && notes->get(plugin_, 0, true, &info)) {
        // Only the first note input port is looked at. One that supports neither CLAP notes nor
        // MIDI leaves takesNotes_ false, and collectEvents then discards the notes.
        takesNotes_ = info.supported_dialects & (CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI);
        // A port that supports both dialects and prefers MIDI gets MIDI; one that does not support
        // MIDI gets note events whatever it prefers.
        noteEvents_ = info.preferred_dialect == CLAP_NOTE_DIALECT_CLAP ||
                      !(info.supported_dialects & CLAP_NOTE_DIALECT_MIDI);
    }
}

// Builds three parallel tables: paramInfo_, values_ and pending_ share one index, which
// paramIndex_ finds from a CLAP id. They keep their size after start, so any thread can look up an
// index without a lock.
void ClapUnit::learnParameters() {
    paramInfo_.clear();
    if (params_ && params_->count && params_->get_info) {
        const uint32_t count = params_->count(plugin_);
        for (uint32_t i = 0; i < count; ++i) {
            clap_param_info_t info{};
            // The first of two parameters with the same id wins, which keeps ids and indexes one
            // to one.
            if (!params_->get_info(plugin_, i, &info) || paramIndex_.contains(info.id)) continue;
            // std::clamp needs ordered bounds, and a range with NaN or infinity could not be
            // clamped to. The negated comparison is false for an empty-looking range such as 1 to
            // 1, which is kept, and true for 2 to 1, which is skipped.
            if (!std::isfinite(info.min_value) || !std::isfinite(info.max_value) || !(info.max_value >= info.min_value))
                continue;
            // The name is a fixed array filled in by the plug-in, so it is terminated before it is
            // read as a string.
            info.name[sizeof(info.name) - 1] = 0;
            // The size before the push is the index the new entry is about to get, so this must
            // come first.
            paramIndex_.emplace(info.id, paramInfo_.size());
            paramInfo_.push_back({info.id, info.name, info.min_value, info.max_value,
                                  std::clamp(info.default_value, info.min_value, info.max_value), info.flags});
        }
    }
    // Plain arrays rather than vectors, since atomics can be neither copied nor moved.
    values_ = std::make_unique<std::atomic<double>[]>(paramInfo_.size());
    pending_ = std::make_unique<std::atomic<bool>[]>(paramInfo_.size());
    for (size_t i = 0; i < paramInfo_.size(); ++i) {
        // The default stands when the plug-in cannot tell the current value or gives one that is
        // not finite.
        double value = paramInfo_[i].defaultValue;
        if (params_->get_value && params_->get_value(plugin_, paramInfo_[i].id, &value) && std::isfinite(value))
            value = std::clamp(value, paramInfo_[i].minimum, paramInfo_[i].maximum);
        values_[i].store(value);
        pending_[i].store(false);
    }
}

const ClapUnit::ParamInfo* ClapUnit::paramById(clap_id id) const {
    auto it = paramIndex_.find(id);
    return it == paramIndex_.end() ? nullptr : &paramInfo_[it->second];
}

// ---- Activation: on the main thread; processing starts on the audio thread.

bool ClapUnit::activate() {
    // Promises the plug-in blocks of 1 to maxBlock frames, which render keeps by splitting longer
    // ones.
    if (!plugin_->activate(plugin_, sampleRate(), 1, maxBlock)) return false;
    // Read after each activation, as the latency may depend on the sample rate just given.
    latency_.store(latencyExtension_ && latencyExtension_->get ? latencyExtension_->get(plugin_) : 0);
    steadyTime_ = 0;
    // Raised last: render calls start_processing as soon as it sees this, and that needs an
    // activated plug-in.
    active_.store(true);
    return true;
}

void ClapUnit::deactivate() {
    // Lowered before the call, so render does not start processing again and setParameter turns to
    // flushes. Processing must already have stopped by now.
    active_.store(false);
    plugin_->deactivate(plugin_);
}

Status ClapUnit::prepare() {
    bool ok = false;
    main_->run([&] {
        // Flushed even with nothing to give, a plug-in learns before it is active what it
        // would otherwise find out in its first block and ask a restart for (its latency).
        flushParameters(true);
        ok = activate();
    });
    return ok ? status::ok : status::failedInitialization;
}

void ClapUnit::release() {
    // No render runs now: this thread is the audio thread for the plug-in's last call.
    if (processing_) {
        AudioThreadScope scope(this);
        plugin_->stop_processing(plugin_);
        processing_ = false;
    }
    main_->run([this] {
        if (active_.load()) deactivate();
        // Values set since the last block would otherwise wait for the next activation. The flush
        // comes after deactivate, because CLAP allows it on the main thread only while the plug-in
        // is inactive.
        flushParameters();
    });
}

// Runs on each tick of the poll timer, on the plug-in's main thread, and so may call what the
// requesting thread could not.
void ClapUnit::serviceRequests() {
    // The flag is cleared before the call, so a request the plug-in makes from inside
    // on_main_thread is kept for the next tick.
    if (callbackRequested_.exchange(false)) plugin_->on_main_thread(plugin_);
    // Active is tested first, so that a flush asked for while active is not used up: the flag
    // stays raised until the plug-in is inactive.
    if (!active_.load() && flushRequested_.exchange(false)) flushParameters();
    // A restart takes several steps. One tick asks for parking, the next render stops processing
    // and reports parked, a later tick deactivates and activates, and the render after that starts
    // processing again. No step waits for another, so neither thread blocks.
    if (!restartRequested_.load()) return;
    // A restart waits for the audio thread to stop processing and park.
    if (!active_.load()) {
        restartRequested_.store(false);
    } else if (park_.load() == Park::running) {
        park_.store(Park::parking);
    } else if (park_.load() == Park::parked) {
        deactivate();
        // If this fails, active_ stays false and render plays silence.
        activate();
        restartRequested_.store(false);
        // Set after the activation, because render starts processing once it sees running together
        // with active_.
        park_.store(Park::running);
    }
}

// ---- Parameters.

std::vector<Parameter> ClapUnit::parameters() const {
    std::vector<Parameter> list;
    for (const ParamInfo& p : paramInfo_) {
        // Left out of the list only: parameter() still answers for these ids. fullState goes
        // through this list too, so they are also absent from saved parameter values.
        if (p.flags & (CLAP_PARAM_IS_HIDDEN | CLAP_PARAM_IS_READONLY)) continue;
        list.push_back({p.id, p.name, float(p.minimum), float(p.maximum), float(p.defaultValue), {}});
    }
    return list;
}

// An unknown id reads as 0, which cannot be told from a real value of 0.
float ClapUnit::parameter(uint32_t id) const {
    auto it = paramIndex_.find(id);
    return it == paramIndex_.end() ? 0.f : float(values_[it->second].load());
}

// Clamps first, then rounds a stepped parameter. In a stepped range of 0 to 3, 7.2 is stored as 3
// and 1.6 as 2. It does not mark the value pending; the caller decides how the plug-in learns of
// it.
std::optional<size_t> ClapUnit::storeValue(uint32_t id, float value) {
    auto it = paramIndex_.find(id);
    if (it == paramIndex_.end() || !std::isfinite(value)) return std::nullopt;
    const ParamInfo& p = paramInfo_[it->second];
    if (p.flags & CLAP_PARAM_IS_READONLY) return std::nullopt;
    double v = std::clamp(double(value), p.minimum, p.maximum);
    if (p.flags & CLAP_PARAM_IS_STEPPED) v = std::round(v);
    values_[it->second].store(v);
    return it->second;
}

void ClapUnit::setParameter(uint32_t id, float value) {
    const std::optional<size_t> index = storeValue(id, value);
    if (!index) return;
    // Raised after the value is stored, while the senders clear the mark before they read the
    // value. A change that lands between those two steps is at worst sent twice, never missed.
    pending_[*index].store(true);
    // A plug-in that is not processing gets it through flush, on its main thread.
    if (!active_.load()) flushRequested_.store(true);
}

ClapUnit::Event ClapUnit::paramEvent(size_t index) const {
    Event e{};
    // The four -1 are wildcards for note id, port, channel and key: the value applies to the whole
    // plug-in and not to one voice. Time 0 suits values without a frame; collectEvents sets the
    // frame of queued ones.
    e.param = {{sizeof(clap_event_param_value_t), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0},
               paramInfo_[index].id, nullptr, -1, -1, -1, -1, values_[index].load()};
    return e;
}

// Uses the same event list and window as render, so its callers run it only while the plug-in is
// not active.
void ClapUnit::flushParameters(bool always) {
    if (!params_ || !params_->flush) return;
    eventCount_ = 0;
    for (size_t i = 0; i < paramInfo_.size(); ++i) {
        if (pending_[i].exchange(false)) events_[eventCount_++] = paramEvent(i);
    }
    if (!eventCount_ && !always) return;
    // inputEventCount and inputEvent show the plug-in only this window, here the whole list. The
    // plug-in's own changes come back through pushOutputEvent during the flush call.
    chunkFirst_ = 0;
    chunkCount_ = eventCount_;
    params_->flush(plugin_, &inEvents_, &outEvents_);
    eventCount_ = 0;
}

// Takes parameter values and ignores other events. The size is checked before the cast, as a
// shorter event would be read past its end. pending_ is left alone: the plug-in already has the
// value, and sending it back would echo it.
void ClapUnit::takeOutput(const clap_event_header_t* event) {
    if (!event || event->space_id != CLAP_CORE_EVENT_SPACE_ID || event->type != CLAP_EVENT_PARAM_VALUE ||
        event->size < sizeof(clap_event_param_value_t))
        return;
    const auto* p = reinterpret_cast<const clap_event_param_value_t*>(event);
    auto it = paramIndex_.find(p->param_id);
    if (it == paramIndex_.end() || !std::isfinite(p->value)) return;
    const ParamInfo& info = paramInfo_[it->second];
    values_[it->second].store(std::clamp(p->value, info.minimum, info.maximum));
}

// ---- State: the plug-in's stream, with the parameter values read back after loading;
// the values alone for a plug-in that keeps no state of its own.

PropertyDict ClapUnit::fullState() const {
    PropertyDict state;
    if (!state_ || !state_->save) {
        // Keys are the ids in decimal, so parameter 7 is saved under "7"; setParameterValues
        // parses them back.
        PropertyDict values;
        for (const Parameter& p : parameters()) values[std::to_string(p.id)] = double(parameter(p.id));
        state["parameters"] = std::move(values);
        return state;
    }
    Bytes bytes;
    bool saved = false;
    main_->run([&] {
        // Values set since the plug-in last ran are in what it saves; the flush only
        // changes what the unit holds for the plug-in, not what the unit is.
        if (!active_.load()) const_cast<ClapUnit*>(this)->flushParameters();
        clap_ostream_t stream{&bytes, &writeBytes};
        saved = state_->save(plugin_, &stream);
    });
    // Bytes written before a failed save are discarded with the exception, so a partial state is
    // never returned.
    if (!saved)
        throw StateUnavailable(Error{"The plug-in " + quoted(name_) + " could not save its state.", status::invalidProperty});
    state["clap"] = std::move(bytes);
    return state;
}

std::optional<Error> ClapUnit::setFullState(const PropertyDict& state) {
    auto it = state.find("clap");
    // A state with neither "clap" nor "parameters" changes nothing and is no error.
    if (it == state.end()) return setParameterValues(state);
    const Bytes* bytes = it->second.get<Bytes>();
    if (!bytes) return Error{"The saved state of " + quoted(name_) + " cannot be used: it is not data.",
                             status::invalidProperty};
    if (!state_ || !state_->load)
        return Error{"The plug-in " + quoted(name_) + " keeps no state.", status::invalidProperty};
    bool loaded = false;
    main_->run([&] {
        // Can live on the stack, as the stream is needed only during the load call and run waits
        // for the job.
        Reader reader{bytes};
        clap_istream_t stream{&reader, &Reader::read};
        loaded = state_->load(plugin_, &stream);
        if (!loaded || !params_ || !params_->get_value) return;
        // The loaded state wins over values set earlier. Clearing the pending marks keeps the next
        // block or flush from sending an old value over it. A parameter whose value cannot be read
        // keeps both its value and its mark.
        for (size_t i = 0; i < paramInfo_.size(); ++i) {
            double value;
            if (params_->get_value(plugin_, paramInfo_[i].id, &value) && std::isfinite(value)) {
                values_[i].store(std::clamp(value, paramInfo_[i].minimum, paramInfo_[i].maximum));
                pending_[i].store(false);
            }
        }
    });
    if (!loaded) return Error{"The plug-in " + quoted(name_) + " refused its saved state.", status::invalidProperty};
    return std::nullopt;
}

std::optional<Error> ClapUnit::setParameterValues(const PropertyDict& state) {
    auto it = state.find("parameters");
    if (it == state.end()) return std::nullopt;
    const auto* values = it->second.get<PropertyDict>();
    if (!values) return Error{"The saved state of " + quoted(name_) + " cannot be used: its parameters are not a dictionary.",
                              status::invalidProperty};
    // Checked whole before any value changes, so that a bad state leaves the unit as it was.
    std::vector<std::pair<uint32_t, double>> found;
    for (const auto& [key, value] : *values) {
        const double* number = value.get<double>();
        char* end = nullptr;
        // The key must be a number to its last character: "12" gives 12, while an empty key stops
        // at its start and "12x" stops at the x, and both are refused.
        const unsigned long id = std::strtoul(key.c_str(), &end, 10);
        if (!number || !std::isfinite(*number) || end == key.c_str() || *end)
            return Error{"The saved state of " + quoted(name_) + " cannot be used: the parameter " + quoted(key) +
                             " is not a number.",
                         status::invalidProperty};
        found.emplace_back(uint32_t(id), *number);
    }
    // Ids the plug-in does not know and read-only parameters are skipped silently by setParameter,
    // and values outside the range are clamped.
    for (auto [id, value] : found) setParameter(id, float(value));
    return std::nullopt;
}

// ---- Render.

void ClapUnit::addEvent(const Event& event) {
    // A full list drops the event, since growing it would allocate on the render thread.
    if (eventCount_ >= events_.size()) return;
    // Insertion keeps events of the same frame in the order they came.
    uint32_t i = eventCount_++;
    // With frames 0 and 64 in the list, an event at 10 moves the 64 up one place and gives 0, 10,
    // 64. CLAP requires this order, and processChunk relies on it to find a chunk's events as one
    // unbroken run.
    while (i > 0 && events_[i - 1].header.time > event.header.time) {
        events_[i] = events_[i - 1];
        --i;
    }
    events_[i] = event;
}

// Builds the block's list from three sources: pending values, queued parameter changes, then MIDI.
// As addEvent keeps ties in order of arrival, a parameter change at the same frame as a note
// reaches the plug-in before the note.
void ClapUnit::collectEvents(uint32_t frames) {
    eventCount_ = 0;
    for (size_t i = 0; i < paramInfo_.size(); ++i) {
        if (pending_[i].exchange(false)) addEvent(paramEvent(i));
    }
    // Controller moves come at their frames, after the editors' changes at the start.
    for (ParameterEvent p; popParameter(p);) {
        if (!processing_) {
            setParameter(p.id, p.value);  // for a later block, or a flush
            continue;
        }
        const std::optional<size_t> index = storeValue(p.id, p.value);
        if (!index) continue;
        // Built straight after the store because paramEvent reads values_; two queued moves of one
        // parameter thus each carry their own value. pending_ is not set, so the next block does
        // not repeat it.
        Event e = paramEvent(*index);
        // An offset of 700 in a block of 512 frames becomes 511; the test for zero frames keeps
        // the subtraction from wrapping around.
        e.param.header.time = std::min(p.offset, frames ? frames - 1 : 0);
        addEvent(e);
    }
    MidiEvent m;
    while (popMidi(m)) {
        // Skipped inside the loop and not before it, so the queue is emptied even for a plug-in
        // that takes no notes.
        if (!takesNotes_) continue;
        // Late events (offsets past the block) come at its last frame.
        const uint32_t time = std::min(m.offset, frames ? frames - 1 : 0);
        // The high half of the status byte is the kind of message and the low half the channel:
        // 0x93 is a note-on for channel 3, counted from 0.
        const uint8_t kind = m.status & 0xf0;
        Event e{};
        if (noteEvents_) {
            // In MIDI a note-on with velocity 0 means note-off, so 0x90 60 0 becomes a note-off
            // for key 60.
            const bool on = kind == 0x90 && m.data2;
            // Controllers, pitch bend and other messages have no form as note events and are
            // dropped in this mode.
            if (kind != 0x80 && kind != 0x90) continue;
            // The note id is -1 because MIDI notes carry none; the port is 0, the one learnPorts
            // looked at. Velocity is scaled from 0 to 127 down to 0 to 1, and a 0x80 message keeps
            // its release velocity.
            e.note = {{sizeof(clap_event_note_t), time, CLAP_CORE_EVENT_SPACE_ID,
                       uint16_t(on ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF), 0},
                      -1, 0, int16_t(m.status & 0x0f), int16_t(m.data1), on || kind == 0x80 ? m.data2 / 127.0 : 0.0};
        } else {
            e.midi = {{sizeof(clap_event_midi_t), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0}, 0,
                      {m.status, m.data1, m.data2}};
        }
        addEvent(e);
    }
}

// Called for each chunk, as each starts at a later position than the one before. Without a musical
// context hasTransport_ is false and the plug-in gets a null transport, CLAP's sign for a
// free-running host.
void ClapUnit::fillTransport(uint32_t offset) {
    double tempo = 120, numerator = 4, beat = 0, downbeat = 0;
    long denominator = 4;
    uint32_t flags = 0;
    double sample = 0;
    hasTransport_ = musicalContext(&tempo, &numerator, &denominator, &beat, nullptr, &downbeat);
    if (!hasTransport_) return;
    const bool moving = transportState(&flags, &sample, nullptr, nullptr) && (flags & transport::moving);
    // The tempo divides the beat position below, so zero, negative and non-finite values are
    // replaced first.
    if (!(tempo > 0) || !std::isfinite(tempo)) tempo = 120;
    const double rate = sampleRate();
    // The context's beat is taken as that of the block's first frame and moved on to the chunk's.
    // At 120 beats a minute and 48000 frames a second, an offset of 4096 adds 4096 * 2 / 48000,
    // about 0.17 beats.
    beat += offset * tempo / 60.0 / rate;
    transport_ = {};
    transport_.header = {sizeof(clap_event_transport_t), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
    transport_.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                       CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | CLAP_TRANSPORT_HAS_TIME_SIGNATURE |
                       (moving ? CLAP_TRANSPORT_IS_PLAYING : 0);
    // CLAP positions are 64-bit fixed-point numbers: beats times 2 to the power 31, rounded.
    transport_.song_pos_beats = clap_beattime(std::llround(beat * double(CLAP_BEATTIME_FACTOR)));
    // Derived from the beat at the current tempo, not from a clock: beat 8 at 120 gives 4 seconds.
    transport_.song_pos_seconds = clap_sectime(std::llround(beat * 60.0 / tempo * double(CLAP_SECTIME_FACTOR)));
    transport_.tempo = tempo;
    transport_.bar_start = clap_beattime(std::llround(downbeat * double(CLAP_BEATTIME_FACTOR)));
    // Bars count from 0: with 4 beats in a bar, a downbeat at beat 12 gives bar 3.
    transport_.bar_number = numerator > 0 ? int32_t(std::floor(downbeat / numerator)) : 0;
    // Clamped before the cast, as a value outside the range of 16 bits would not survive it.
    transport_.tsig_num = uint16_t(std::clamp(numerator, 1.0, 64.0));
    transport_.tsig_denom = uint16_t(std::clamp(denominator, 1L, 64L));
}

// Runs the plug-in on `chunk` frames that start `offset` frames into the block. The input buffers
// must already hold that chunk; the result stays in the output buffers for render to deliver.
void ClapUnit::processChunk(uint32_t offset, uint32_t chunk) {
    // The events of this chunk, their frames made relative to it.
    uint32_t first = 0;
    while (first < eventCount_ && events_[first].header.time < offset) ++first;
    // The list is sorted, so the chunk's events are one run from `first` to `end`. With events at
    // 10 and 4100 and a chunk at offset 4096, the run is the second event alone, seen by the
    // plug-in at frame 4.
    uint32_t end = first;
    while (end < eventCount_ && events_[end].header.time < offset + chunk) events_[end++].header.time -= offset;
    chunkFirst_ = first;
    chunkCount_ = end - first;
    fillTransport(offset);
    clap_process_t process{};
    process.steady_time = steadyTime_;
    process.frames_count = chunk;
    process.transport = hasTransport_ ? &transport_ : nullptr;
    process.audio_inputs = inChannels_ ? &audioIn_ : nullptr;
    process.audio_inputs_count = inChannels_ ? 1 : 0;
    process.audio_outputs = &audioOut_;
    process.audio_outputs_count = 1;
    process.in_events = &inEvents_;
    process.out_events = &outEvents_;
    // After an error the contents of the output buffers cannot be relied on, so silence replaces
    // them.
    if (plugin_->process(plugin_, &process) == CLAP_PROCESS_ERROR)
        for (float* out : outPointers_) std::fill(out, out + chunk, 0.f);
    // Counts on after an error too, since CLAP wants steady time to advance by the frames of each
    // call. activate sets it back to 0.
    steadyTime_ += chunk;
    // Back to frames of the whole block, the measure that the next chunk's search uses.
    for (uint32_t i = first; i < end; ++i) events_[i].header.time += offset;
}

Status ClapUnit::render(RenderFlags*, const TimeStamp& time, uint32_t bus, uint32_t frames, BufferList& list) {
    if (!initialized() || !plugin_) return status::uninitialized;
    if (Status s = checkOutputList(bus, frames, list, maxBlock)) return s;
    // Covers the start, stop and process calls below, during which the plug-in may ask whether it
    // is on its audio thread.
    AudioThreadScope scope(this);
    if (park_.load() != Park::running) {
        // Stopping comes before parked is published: as soon as the main thread sees parked it may
        // deactivate, which CLAP forbids while processing.
        if (processing_) plugin_->stop_processing(plugin_);
        processing_ = false;
        park_.store(Park::parked);
    } else if (!processing_ && active_.load()) {
        // Done here because CLAP wants start_processing on the audio thread. If the plug-in
        // refuses, the block is silent and the next render tries again.
        processing_ = plugin_->start_processing(plugin_);
    }
    collectEvents(frames);
    for (uint32_t offset = 0; offset < frames;) {
        // A render of 10000 frames runs as chunks of 4096, 4096 and 1808.
        const uint32_t chunk = std::min(frames - offset, maxBlock);
        // Input is pulled even while the plug-in is not processing, so its sources move on during
        // a restart. A failed pull ends the render with that status.
        if (inChannels_)
            if (Status s = pullInputPorts(time, offset, chunk, inPointers_.data(), inPointers_.size(), silence_.data()))
                return s;
        if (processing_) processChunk(offset, chunk);
        else
            for (float* out : outPointers_) std::fill(out, out + chunk, 0.f);
        deliverChunk(list, outPointers_.data(), outPointers_.size(), offset, chunk, frames);
        offset += chunk;
    }
    return status::ok;
}

// ---- The host's side.

uint32_t ClapUnit::inputEventCount(const clap_input_events_t* list) {
    return static_cast<ClapUnit*>(list->ctx)->chunkCount_;
}

const clap_event_header_t* ClapUnit::inputEvent(const clap_input_events_t* list, uint32_t index) {
    auto* self = static_cast<ClapUnit*>(list->ctx);
    // The index counts within the current chunk's window, and one past it gives null. The pointer
    // leads into events_, so it holds only during the call that was given the list.
    return index < self->chunkCount_ ? &self->events_[self->chunkFirst_ + index].header : nullptr;
}

bool ClapUnit::pushOutputEvent(const clap_output_events_t* list, const clap_event_header_t* event) {
    static_cast<ClapUnit*>(list->ctx)->takeOutput(event);
    // True even for an event that takeOutput ignores: the plug-in learns that it was taken, not
    // that it was used.
    return true;
}

// One set of static tables serves all instances, because every callback finds its unit through the
// host pointer. Null tells the plug-in that an extension is not supported.
const void* ClapUnit::hostExtension(const clap_host_t*, const char* id) {
    static const clap_host_thread_check_t threadCheck{&ClapUnit::isMainThread, &ClapUnit::isAudioThread};
    static const HostLog hostLog{&ClapUnit::log};
    static const clap_host_params_t params{&ClapUnit::rescanParams, &ClapUnit::clearParam, &ClapUnit::requestFlush};
    static const clap_host_latency_t latency{&ClapUnit::latencyChanged};
    static const clap_host_state_t state{&ClapUnit::markDirty};
    static const clap_host_timer_support_t timers{&ClapUnit::registerTimer, &ClapUnit::unregisterTimer};
    static const clap_host_gui_t gui{&ClapUnit::resizeHintsChanged, &ClapUnit::requestResize,
                                     &ClapUnit::requestShow, &ClapUnit::requestHide, &ClapUnit::guiClosed};
    if (!id) return nullptr;
    if (!std::strcmp(id, CLAP_EXT_THREAD_CHECK)) return &threadCheck;
    if (!std::strcmp(id, logExtension)) return &hostLog;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &params;
    if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &latency;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &state;
    if (!std::strcmp(id, CLAP_EXT_TIMER_SUPPORT)) return &timers;
    if (!std::strcmp(id, CLAP_EXT_GUI)) return &gui;
    return nullptr;
}

bool ClapUnit::isMainThread(const clap_host_t* host) { return self(host)->main_->isCurrent(); }
// Compares with this very unit, so a thread rendering another unit is not taken for this one's
// audio thread.
bool ClapUnit::isAudioThread(const clap_host_t* host) { return audioThreadOf == self(host); }

// The requests only raise flags, which the main thread looks at every few
// milliseconds: they may come from the audio thread, which must not post.
void ClapUnit::requestRestart(const clap_host_t* host) { self(host)->restartRequested_.store(true); }

// The host processes every block while the unit is initialized: nothing to wake.
void ClapUnit::requestProcess(const clap_host_t*) {}

void ClapUnit::requestCallback(const clap_host_t* host) { self(host)->callbackRequested_.store(true); }

void ClapUnit::log(const clap_host_t* host, int32_t severity, const char* message) {
    ClapUnit* unit = self(host);
    // The audio thread never writes: the message is counted and dropped.
    if (audioThreadOf == unit) {
        unit->droppedLogs_.fetch_add(1);
        return;
    }
    if (severity >= logWarning) std::fprintf(stderr, "%s: %s\n", unit->name_.c_str(), message ? message : "");
}

void ClapUnit::rescanParams(const clap_host_t* host, clap_param_rescan_flags flags) {
    ClapUnit* unit = self(host);
    // The plug-in may be asked for values only on its main thread, so a call from elsewhere is
    // ignored. Other rescan flags have no effect: names and ranges stay as learned at start.
    if (!unit->main_->isCurrent() || !(flags & CLAP_PARAM_RESCAN_VALUES) || !unit->params_->get_value) return;
    for (size_t i = 0; i < unit->paramInfo_.size(); ++i) {
        double value;
        if (unit->params_->get_value(unit->plugin_, unit->paramInfo_[i].id, &value) && std::isfinite(value))
            unit->values_[i].store(std::clamp(value, unit->paramInfo_[i].minimum, unit->paramInfo_[i].maximum));
    }
}

void ClapUnit::clearParam(const clap_host_t*, clap_id, clap_param_clear_flags) {}

// While active, the next block carries the plug-in's changes back.
void ClapUnit::requestFlush(const clap_host_t* host) { self(host)->flushRequested_.store(true); }

void ClapUnit::latencyChanged(const clap_host_t* host) {
    ClapUnit* unit = self(host);
    if (unit->main_->isCurrent() && unit->latencyExtension_ && unit->latencyExtension_->get)
        unit->latency_.store(unit->latencyExtension_->get(unit->plugin_));
}

void ClapUnit::markDirty(const clap_host_t*) {}

// ---- The interface.

void ClapUnit::requestEditor(std::function<void(std::shared_ptr<EditorView>)> answer) {
    std::shared_ptr<ClapEditor> editor;
    // One editor at a time: while editor_ is set, the answer is null. The plug-in's window is
    // created on its main thread, as CLAP asks of GUI calls.
    if (gui_ && !editor_.load()) main_->run([&] {
        if (!gui_->is_api_supported(plugin_, CLAP_WINDOW_API_X11, false) ||
            !gui_->create(plugin_, CLAP_WINDOW_API_X11, false))
            return;
        // shared_from_this works only because create puts the unit in a shared_ptr.
        editor = std::make_shared<ClapEditor>(shared_from_this(), gui_);
        // Not an owning pointer: the caller's shared_ptr keeps the editor alive, and setEditor is
        // there to change or clear this one.
        editor_.store(editor.get());
    });
    // Runs on the calling thread, after the job is done.
    answer(editor);
}

bool ClapUnit::requestResize(const clap_host_t* host, uint32_t width, uint32_t height) {
    ClapEditor* editor = self(host)->editor_.load();
    if (!editor) return false;
    editor->requestResize(width, height);
    // Says that an editor was there to take the request; what became of it is not looked at.
    return true;
}

// The editor lives in the host's window, which the host's main thread opens or closes
// when it takes the request: these may come from any thread.
bool ClapUnit::requestShow(const clap_host_t* host) {
    self(host)->askHost(hostRequest::showEditor);
    return true;
}

bool ClapUnit::requestHide(const clap_host_t* host) {
    self(host)->askHost(hostRequest::hideEditor);
    return true;
}
void ClapUnit::resizeHintsChanged(const clap_host_t*) {}

void ClapUnit::guiClosed(const clap_host_t* host, bool) {
    if (ClapEditor* editor = self(host)->editor_.load()) editor->closed();
}

bool ClapUnit::registerTimer(const clap_host_t* host, uint32_t period, clap_id* id) {
    ClapUnit* unit = self(host);
    // Refused when there is nowhere to store the id or no on_timer to call.
    if (!id || !unit->timers_ || !unit->timers_->on_timer) return false;
    *id = unit->main_->addTimer(std::chrono::milliseconds(period),
                                [unit](uint32_t timer) { unit->timers_->on_timer(unit->plugin_, timer); });
    return true;
}

// The id is the one MainThread handed out in registerTimer and passes to on_timer, so no
// translation is needed.
bool ClapUnit::unregisterTimer(const clap_host_t* host, clap_id id) { return self(host)->main_->removeTimer(id); }

}  // namespace tb::platform::clap
