/*
 * Stands in the host for a unit that lives in a helper process. Creation obtains a helper, joins
 * it for a member number and has the helper build the plug-in, whose parameter list is kept here.
 * After that the object interface is a series of blocking requests under that number, and an
 * answer that is missing or cannot be read becomes an error or a neutral value. Parameter values
 * and rendering take the shared memory instead: a block is cut into chunks, and each is started
 * and finished through the helper. The editor holds its unit weakly and forwards its calls to it.
 */
#include "platform/units/isolated/IsolatedUnit.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tb::platform::isolated {

namespace {

constexpr int addTimeoutMs = 30000;    // as long as the rack waits for a load
constexpr int stateTimeoutMs = 30000;  // a sampler may read its samples while restoring
constexpr int callTimeoutMs = 5000;
constexpr int editorTimeoutMs = 3000;  // the main thread waits: a stuck interface ends its helper
// What a helper's interface may measure: larger than any screen, small enough for any
// window system.
constexpr int largestEditor = 8192;
constexpr size_t longestName = 256;
constexpr size_t longestMessage = 1024;

// A text from the helper cut to `most` bytes, at a character's start, so that the window
// gets neither a novel nor half a character.
std::string cut(std::string text, size_t most) {
    if (text.size() <= most) return text;
    size_t end = most;
    while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text + "\xE2\x80\xA6";
}

float finite(double value, float otherwise) {
    // The bound lies just under the largest float, so the narrowing cannot overflow to infinity.
    return std::isfinite(value) && std::abs(value) <= 3.0e38 ? float(value) : otherwise;
}

int clampedExtent(int32_t value) { return std::clamp<int32_t>(value, 0, largestEditor); }

// A start that failed, in the log, with its reason: a broken package tells from a host fault.
void report(const Error& error) {
    if (error.detail.empty()) std::fprintf(stderr, "tonebench: %s\n", error.description.c_str());
    else std::fprintf(stderr, "tonebench: %s (%s)\n", error.description.c_str(), error.detail.c_str());
}

}  // namespace

// Three steps can fail: getting a helper, getting a place in it, and making the plug-in there. On
// a failure of the last, the unit's destructor gives the place back.
std::shared_ptr<IsolatedUnit> IsolatedUnit::create(const UnitSpec& spec, SharedHelper* shared,
                                                   std::optional<Error>& error) {
    const std::string failed = "The plug-in " + quoted(spec.name) + " could not be started.";
    std::shared_ptr<Helper> helper = shared ? shared->get(error) : Helper::launch(error);
    if (!helper) {
        // The helper's own reason moves into the detail, so that the user reads first which
        // plug-in failed.
        error = Error{failed, error ? error->code : status::failedInitialization, error ? error->description : "no helper"};
        report(*error);
        return nullptr;
    }
    std::shared_ptr<IsolatedUnit> unit(new IsolatedUnit(spec, std::move(helper)));
    // maxMembers is the mark for a helper without a free place; the destructor knows it too and
    // then leaves nothing.
    if (unit->member_ == maxMembers) {
        error = Error{failed, status::memFull, "its helper process holds as many plug-ins as it can"};
        report(*error);
        return nullptr;
    }
    if (!unit->add(error)) return nullptr;
    return unit;
}

// The base reads the bus counts before spec is moved from, and the join goes through helper_,
// which therefore must stay declared before member_.
IsolatedUnit::IsolatedUnit(UnitSpec spec, std::shared_ptr<Helper> helper)
    : Unit(spec.inputBuses, spec.outputBuses), spec_(std::move(spec)), helper_(std::move(helper)),
      member_(helper_->join(*this).value_or(maxMembers)) {}

IsolatedUnit::~IsolatedUnit() {
    if (member_ < maxMembers) helper_->leave(member_);
}

// The answer holds an error head, then a count, then for each parameter its id, name, two range
// ends, default, unit and scale. The reads must keep this order, since the bytes carry no names.
bool IsolatedUnit::add(std::optional<Error>& error) {
    const std::string failed = "The plug-in " + quoted(spec_.name) + " could not be started.";
    auto answer = call(Op::add, Writer().text(spec_.format).text(spec_.identifier).text(spec_.searchPath.value_or("")).take(),
                       addTimeoutMs);
    if (!answer) {
        error = Error{failed, status::failedInitialization, "its helper process " + helper_->endDescription()};
        report(*error);
        return false;
    }
    Reader reader(*answer);
    const DecodedError refused = readError(reader);
    // A failed reader outranks the error it decoded: the texts in it may then be incomplete, so a
    // message of the host's own is used.
    if (!reader.ok() || refused.present) {
        error = reader.ok() ? Error{cut(refused.description, longestMessage), refused.code,
                                    cut(refused.detail, longestMessage)}
                            : Error{failed, status::failedInitialization, "its helper process answered out of step"};
        report(*error);
        return false;
    }
    const uint32_t count = reader.u32();
    // The count is the helper's word only. A failed read ends the loop early, and entries beyond
    // maxControls stay unread and fail the atEnd check below.
    for (uint32_t i = 0; i < count && reader.ok() && i < maxControls; ++i) {
        Parameter p;
        p.id = reader.u32();
        p.name = cut(reader.text(), longestName);
        const float low = finite(reader.f64(), 0), high = finite(reader.f64(), 1);
        // The ends are put in order first, because std::clamp needs minimum <= maximum. Ends of 10
        // and -5 with a NaN default give the range -5 to 10 and the default -5.
        p.minimum = std::min(low, high);
        p.maximum = std::max(low, high);
        p.defaultValue = std::clamp(finite(reader.f64(), p.minimum), p.minimum, p.maximum);
        p.unit = cut(reader.text(), longestName);
        const uint32_t scale = reader.u32();
        p.scale = scale <= uint32_t(Scale::stepped) ? Scale(scale) : Scale::linear;
        // Ids index the controls array in the shared section, so a parameter whose id lies outside
        // it is dropped; the rest of the list still counts.
        if (p.id < maxControls) parameters_.push_back(std::move(p));
    }
    // Anything after the list: the helper is out of step.
    if (!reader.ok() || !reader.atEnd()) {
        error = Error{failed, status::failedInitialization, "its helper process described the plug-in out of step"};
        report(*error);
        return false;
    }
    return true;
}

std::optional<Bytes> IsolatedUnit::call(Op op, const Bytes& payload, int timeoutMs, size_t limit) const {
    return helper_->call(op, member_, payload, timeoutMs, limit);
}

Error IsolatedUnit::gone() const {
    return Error{"The plug-in " + quoted(spec_.name) + " stopped responding.", status::instanceInvalidated};
}

// Reads the error head off the answer and leaves the reader just behind it, so that openEditor can
// go on with the fields that follow.
std::optional<Error> IsolatedUnit::refusal(Reader& reader) const {
    const DecodedError refused = readError(reader);
    if (!reader.ok()) return gone();
    if (refused.present) return Error{cut(refused.description, longestMessage), refused.code};
    return std::nullopt;
}

// ---- Object interface.

PropertyDict IsolatedUnit::fullState() const {
    // The answer's size is bounded as it arrives, what it expands to by the reader.
    const auto answer = call(Op::fullState, {}, stateTimeoutMs, stateLimit);
    if (!answer) throw StateUnavailable(gone());
    std::string why;
    const auto parsed = parsePropertyList(*answer, why);
    // A list that parses but has something other than a dictionary at its top is refused as well;
    // only for that case is there no reason in `why`.
    if (!parsed || !parsed->get<PropertyDict>())
        throw StateUnavailable(Error{"The state of the plug-in " + quoted(spec_.name) + " cannot be read. " +
                                         (parsed ? unreadableListText : why),
                                     status::paramError});
    return *parsed->get<PropertyDict>();
}

std::optional<Error> IsolatedUnit::setFullState(const PropertyDict& state) {
    const Bytes list = toBinaryPropertyList(Property(state));
    if (list.empty()) return Error{unwritableListText, status::paramError};
    // Checked before sending, against the same limit that fullState sets for the helper's answer.
    if (list.size() > stateLimit) return Error{"The state is too large for the plug-in's helper.", status::paramError};
    auto answer = call(Op::setFullState, Writer().bytes(list).take(), stateTimeoutMs);
    if (!answer) return gone();
    Reader reader(*answer);
    return refusal(reader);
}

float IsolatedUnit::parameter(uint32_t id) const {
    // The helper publishes these: a value is used only finite and within its range.
    const float value = id < maxControls ? helper_->section(member_).controls[id].load() : 0.f;
    const auto p = std::find_if(parameters_.begin(), parameters_.end(), [&](const Parameter& q) { return q.id == id; });
    // An id the helper never described gives 0, whatever its slot in the section holds.
    if (p == parameters_.end()) return 0.f;
    return std::isfinite(value) ? std::clamp(value, p->minimum, p->maximum) : p->defaultValue;
}

uint32_t IsolatedUnit::latency() const {
    auto answer = call(Op::latency, {}, callTimeoutMs);
    if (!answer) return 0;
    Reader reader(*answer);
    const uint32_t frames = reader.u32();
    return reader.ok() ? latencyFrames(frames) : 0;
}

std::vector<UnitProgram> IsolatedUnit::programs() const {
    std::vector<UnitProgram> list;
    auto answer = call(Op::programs, {}, callTimeoutMs);
    if (!answer) return list;
    Reader reader(*answer);
    const uint32_t count = reader.u32();
    // An overstated count does no harm: the first read past the end stops the loop, and the entry
    // it broke is not added.
    for (uint32_t i = 0; i < count && reader.ok(); ++i) {
        UnitProgram p;
        p.bank = reader.text();
        p.name = reader.text();
        if (reader.ok()) list.push_back(std::move(p));
    }
    return list;
}

void IsolatedUnit::selectProgram(size_t index) {
    call(Op::selectProgram, Writer().u32(uint32_t(index)).take(), callTimeoutMs);
}

void IsolatedUnit::setParameter(uint32_t id, float value) {
    // NaN and infinity are dropped here, before they reach the plug-in or cost a round trip.
    if (!std::isfinite(value)) return;
    call(Op::setParameter, Writer().u32(id).f64(value).take(), callTimeoutMs);
}

std::optional<Error> IsolatedUnit::acceptFormat(bool input, uint32_t bus, double rate, uint32_t channels) {
    // The base class checks first, so a format it refuses is never sent to the helper.
    if (auto e = Unit::acceptFormat(input, bus, rate, channels)) return e;
    auto answer = call(Op::format, Writer().u32(input).u32(bus).f64(rate).u32(channels).take(), callTimeoutMs);
    if (!answer) return gone();
    Reader reader(*answer);
    if (auto refused = refusal(reader)) return refused;
    return std::nullopt;
}

Status IsolatedUnit::prepare() {
    auto answer = call(Op::initialize, {}, callTimeoutMs);  // the main thread waits
    if (!answer) return status::instanceInvalidated;
    Reader reader(*answer);
    const Status s = reader.i32();
    if (!reader.ok()) return status::instanceInvalidated;
    // Runs after any readable answer, even when the plug-in's status is an error; without an
    // answer it is skipped.
    helper_->resynchronize();
    return s;
}

void IsolatedUnit::setOffline(bool offline) {
    // Set on the helper object first, then sent to the plug-in, which is the part that blocks.
    helper_->setOffline(offline);
    call(Op::setOffline, Writer().u32(offline ? 1 : 0).take(), callTimeoutMs);
}

void IsolatedUnit::release() { call(Op::uninitialize, {}, callTimeoutMs); }

// ---- The plug-in's own interface.

void IsolatedUnit::requestEditor(std::function<void(std::shared_ptr<EditorView>)> answer) {
    // The callback runs exactly once and before this method returns; a helper that gives no usable
    // answer counts as having no interface.
    auto reply = call(Op::editorAvailable, {}, editorTimeoutMs);
    const Bytes body = reply.value_or(Bytes{});  // the reader keeps a view of it
    Reader reader(body);
    // The order matters: ok() speaks for the read only after u32() has run.
    const bool available = reply && reader.u32() != 0 && reader.ok();
    answer(available ? std::make_shared<IsolatedEditor>(shared_from_this()) : nullptr);
}

std::optional<Error> IsolatedUnit::openEditor(uint64_t parent, EditorGeometry& geometry) {
    // The main thread waits for it like for any other call of the interface.
    auto answer = call(Op::editorOpen, Writer().u32(uint32_t(parent)).u32(uint32_t(parent >> 32)).take(),
                       editorTimeoutMs);
    if (!answer) return gone();
    Reader reader(*answer);
    if (auto refused = refusal(reader)) return refused;
    geometry.widget = reader.u32();
    geometry.widget |= uint64_t(reader.u32()) << 32;
    geometry.width = clampedExtent(reader.i32());
    geometry.height = clampedExtent(reader.i32());
    if (!reader.ok()) return gone();
    return std::nullopt;
}

bool IsolatedUnit::idleEditor(EditorGeometry& geometry) {
    auto answer = call(Op::editorIdle, {}, editorTimeoutMs);
    if (!answer) return false;
    Reader reader(*answer);
    // Everything is read into locals first, so an answer that breaks off leaves the caller's
    // geometry as it was.
    const bool open = reader.u32() != 0;
    const int width = clampedExtent(reader.i32());
    const int height = clampedExtent(reader.i32());
    const uint32_t edits = reader.u32();
    if (!reader.ok()) return false;
    geometry.width = width;
    geometry.height = height;
    geometry.edits = edits;
    return open;
}

void IsolatedUnit::closeEditor() { call(Op::editorClose, {}, editorTimeoutMs); }

IsolatedEditor::IsolatedEditor(std::shared_ptr<IsolatedUnit> unit) : unit_(std::move(unit)) {}

// An editor that was never embedded opened nothing in the helper, and a unit already gone has
// nothing left to close.
IsolatedEditor::~IsolatedEditor() {
    if (!embedded_) return;
    if (auto unit = unit_.lock()) unit->closeEditor();
}

std::optional<Error> IsolatedEditor::embed(uint64_t parent) {
    // A second call succeeds without asking the helper again, and its parent is ignored.
    if (embedded_) return std::nullopt;
    auto unit = unit_.lock();
    if (!unit) return Error{"The plug-in is gone.", status::invalidProperty};
    if (auto error = unit->openEditor(parent, geometry_)) return error;
    embedded_ = true;
    return std::nullopt;
}

// False means the interface is no longer there: not embedded, the unit gone, the helper silent, or
// the window closed on its side.
bool IsolatedEditor::idle() {
    auto unit = unit_.lock();
    if (!embedded_ || !unit) return false;
    EditorGeometry now = geometry_;
    if (!unit->idleEditor(now)) return false;
    // The counter is compared for change, not for growth, so a wrap-around is still noticed. A
    // step from 3 to 7 calls onEdited once, not four times.
    if (now.edits != geometry_.edits) {
        geometry_.edits = now.edits;
        if (onEdited) onEdited();
    }
    // A width of 0 is no size to take on; the last one stays. The new size is stored before the
    // callback, so width() and height() already agree with what it is told.
    if ((now.width != geometry_.width || now.height != geometry_.height) && now.width > 0) {
        geometry_.width = now.width;
        geometry_.height = now.height;
        if (onResize) onResize(now.width, now.height);
    }
    return true;
}

// ---- Render.

uint32_t IsolatedUnit::takeHostRequests() {
    // A unit that found no place in its helper has no requests to fetch.
    return member_ < maxMembers ? helper_->takeHostRequests(member_) : 0;
}

// The room is tested before the pop, so an event that does not fit stays in its queue for a later
// block instead of being lost. The counts are written last and cover just the entries filled here.
void IsolatedUnit::takeEvents(MemberSection& section) {
    uint32_t count = 0;
    while (count < maxMidi && popMidi(section.midi[count])) ++count;
    section.midiCount = count;
    count = 0;
    while (count < maxParameterEvents && popParameter(section.parameterEvents[count])) ++count;
    section.parameterCount = count;
}

void IsolatedUnit::readClock(ClockSnapshot& c) const {
    c.hasContext = musicalContext(&c.tempo, &c.numerator, &c.denominator, &c.beat, &c.offsetToNextBeat, &c.downbeat);
    c.hasTransport = transportState(&c.transportFlags, &c.sample, &c.cycleStart, &c.cycleEnd);
}

// Frames must not exceed maxFrames, the size of each channel here. With no input bus the buffer is
// left as it was, not cleared.
Status IsolatedUnit::pullRunInput(float (&input)[2][maxFrames], const TimeStamp& time, uint32_t frames) const {
    if (inputBusCount() == 0) return status::ok;  // an instrument: the run's input goes unheard
    if (!hasInputCallback()) {
        for (auto& channel : input) std::memset(channel, 0, frames * sizeof(float));
        return status::ok;
    }
    BufferListStorage<2> pulled;
    // Null pointers leave it to the source to say where its samples lie; they are copied out
    // below, and a source that still gives none is an error.
    for (auto& buffer : pulled.buffers) buffer = {1, frames * uint32_t(sizeof(float)), nullptr};
    RenderFlags flags = 0;
    if (Status s = Unit::pullInput(&flags, time, frames, pulled.list)) return s;
    for (int c = 0; c < 2; ++c) {
        const void* data = pulled.buffers[c].data;
        if (!data) return status::paramError;
        std::memcpy(input[c], data, frames * sizeof(float));
    }
    return status::ok;
}

Status IsolatedUnit::render(RenderFlags* flags, const TimeStamp& time, uint32_t bus, uint32_t frames,
                            BufferList& list) {
    if (!initialized()) return status::uninitialized;
    if (bus != 0 || list.count == 0 || !list.buffers) return status::paramError;
    // At most two channels are rendered; further buffers in the list are not touched.
    const uint32_t channels = std::min<uint32_t>(list.count, 2);
    for (uint32_t c = 0; c < channels; ++c) {
        const AudioBuffer& b = list.buffers[c];
        // Without a buffer of its own the caller gets a pointer to one chunk's output, and several
        // chunks could not lie behind one pointer. Hence the limit of a single chunk.
        if (!b.data && frames > maxFrames) return status::tooManyFramesToProcess;
        if (b.data && b.bytes < frames * sizeof(float)) return status::paramError;
    }
    // Longer blocks than the helper takes are split; they only come with buffers given.
    Unit* self = this;
    for (uint32_t offset = 0; offset < frames;) {
        // A block of maxFrames + 100 becomes a chunk of maxFrames at offset 0 and one of 100 at
        // offset maxFrames, whose sample time is moved on by the same offset. Zero frames skip the
        // loop and return ok.
        const uint32_t chunk = std::min(frames - offset, maxFrames);
        BufferListStorage<2> part;
        for (uint32_t c = 0; c < channels; ++c) {
            auto* data = static_cast<float*>(list.buffers[c].data);
            part.buffers[c] = {1, chunk * uint32_t(sizeof(float)), data ? data + offset : nullptr};
        }
        part.list.count = channels;
        TimeStamp at = time;
        at.sampleTime += offset;
        // Names this thread's processor, since the thread only waits in finish() and the helper
        // can render there meanwhile.
        helper_->start(&self, 1, at, chunk, {sched_getcpu(), 0});
        Status own = status::ok;
        // Two results are told apart: the return value is that of the run, `own` that of this unit
        // in it. Either one ends the block, with the earlier chunks already written.
        if (Status s = helper_->finish(flags, chunk, part.list, &own)) return s;
        if (own != status::ok) return own;
        for (uint32_t c = 0; c < channels; ++c) {
            if (!list.buffers[c].data) list.buffers[c].data = part.buffers[c].data;
            // The size is that of the whole block, not of the chunk, because the list describes
            // all of the caller's frames.
            list.buffers[c].bytes = frames * sizeof(float);
        }
        offset += chunk;
    }
    return status::ok;
}

}  // namespace tb::platform::isolated
