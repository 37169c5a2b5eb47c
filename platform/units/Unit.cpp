/*
 * Gives plug-in units their common base: lifecycle, event queues, bus formats, saved parameters,
 * observers and the helpers a subclass renders with. Queued events wait until the subclass pops
 * them in its render. A subclass that renders in chunks checks the output list first, then for
 * each chunk pulls its input ports, runs, and delivers the outputs at the same offset. The queries
 * and the input callback come from the host and may be unset; the helpers then answer false, an
 * error or silence.
 */
#include "platform/units/Unit.h"

#include <algorithm>
#include <cstring>

namespace tb::platform {

Unit::Unit(uint32_t inputBuses, uint32_t outputBuses)
    : inputBuses_(inputBuses), outputBuses_(outputBuses) {}

Unit::~Unit() = default;

Status Unit::initialize() {
    // A second call succeeds without preparing again; when prepare() fails the flag stays false,
    // so a later call tries again.
    if (initialized_.load()) return status::ok;
    Status s = prepare();
    if (s == status::ok) initialized_.store(true);
    return s;
}

void Unit::uninitialize() {
    // The exchange lets just one caller through to release(), and none if the unit was not
    // initialized.
    if (!initialized_.exchange(false)) return;
    release();
}

Status Unit::midiEvent(uint8_t status, uint8_t data1, uint8_t data2, uint32_t offset) {
    return midi_.push({status, data1, data2, offset}) ? status::ok : status::tooManyFramesToProcess;
}

Status Unit::parameterEvent(uint32_t id, float value, uint32_t offset) {
    return parameters_.push({id, value, offset}) ? status::ok : status::tooManyFramesToProcess;
}

Status Unit::setInputCallback(RenderCallback callback, void* context) {
    if (inputBuses_ == 0) return status::invalidProperty;
    inputCallback_ = callback;
    inputContext_ = context;
    return status::ok;
}

PropertyDict Unit::fullState() const {
    PropertyDict state;
    PropertyDict values;
    for (const auto& p : parameters()) values[std::to_string(p.id)] = double(parameter(p.id));
    state["parameters"] = std::move(values);
    return state;
}

std::optional<Error> Unit::setFullState(const PropertyDict& state) {
    auto it = state.find("parameters");
    // A state without parameters is accepted and changes nothing. Further down, parameters the
    // state lacks keep their values, and ids the unit does not know are ignored.
    if (it == state.end()) return std::nullopt;
    const auto* values = it->second.get<PropertyDict>();
    if (!values) return Error{"The unit's state has no parameter dictionary.", status::invalidProperty};
    for (const auto& p : parameters()) {
        auto v = values->find(std::to_string(p.id));
        if (v == values->end()) continue;
        if (const auto* d = v->second.get<double>()) setParameter(p.id, float(*d));
        else if (const auto* i = v->second.get<int64_t>()) setParameter(p.id, float(*i));
    }
    return std::nullopt;
}

std::optional<Error> Unit::acceptFormat(bool, uint32_t, double rate, uint32_t channels) {
    // Written as a negation so that a NaN rate is refused too.
    if (!(rate > 0) || channels < 1 || channels > 2)
        return Error{"The audio format is not supported.", status::formatNotSupported};
    return std::nullopt;
}

std::optional<Error> Unit::setInputFormat(uint32_t bus, double rate, uint32_t channels) {
    if (bus >= inputBuses_) return Error{"The unit has no such input bus.", status::invalidElement};
    if (auto e = acceptFormat(true, bus, rate, channels)) return e;
    // One rate serves all buses: the last accepted format sets it, and a refused one leaves it
    // alone.
    rate_ = rate;
    return std::nullopt;
}

std::optional<Error> Unit::setOutputFormat(uint32_t bus, double rate, uint32_t channels) {
    if (bus >= outputBuses_) return Error{"The unit has no such output bus.", status::invalidElement};
    if (auto e = acceptFormat(false, bus, rate, channels)) return e;
    rate_ = rate;
    return std::nullopt;
}

float Unit::parameter(uint32_t) const { return 0; }
void Unit::setParameter(uint32_t, float) {}

void Unit::requestEditor(std::function<void(std::shared_ptr<EditorView>)> answer) {
    answer(nullptr);
}

Unit::ObserverToken Unit::observeInvalidation(std::function<void()> handler) {
    std::lock_guard lock(observersMutex_);
    observers_.emplace_back(nextToken_, std::move(handler));
    return nextToken_++;
}

void Unit::removeInvalidationObserver(ObserverToken token) {
    std::lock_guard lock(observersMutex_);
    std::erase_if(observers_, [token](const auto& o) { return o.first == token; });
}

void Unit::postInvalidation() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(observersMutex_);
        // Handlers are copied here and run after the lock is dropped, so one may add or remove
        // observers without deadlock; one removed after the copy still runs this time.
        for (const auto& o : observers_) handlers.push_back(o.second);
    }
    for (auto& h : handlers) h();
}

Status Unit::pullInput(RenderFlags* flags, const TimeStamp& time, uint32_t frames,
                       BufferList& list) const {
    if (!inputCallback_) return status::uninitialized;
    return inputCallback_(inputContext_, flags, &time, 0, frames, &list);
}

Status Unit::pullInputPorts(const TimeStamp& time, uint32_t offset, uint32_t frames,
                            float* const* ports, size_t count, const float* silence) const {
    const float* left = silence;
    const float* right = silence;
    BufferListStorage<2> input;
    if (hasInputCallback()) {
        // Null data leaves it to the callback to supply the buffers; it must set both pointers, or
        // the call fails below.
        for (auto& b : input.buffers) b = {1, frames * 4, nullptr};
        TimeStamp at = time;
        // A chunk at offset 256 of a block at sample 48000 asks for input at 48256.
        at.sampleTime += offset;
        RenderFlags flags = 0;
        if (Status s = pullInput(&flags, at, frames, input.list)) return s;
        left = static_cast<const float*>(input.buffers[0].data);
        right = static_cast<const float*>(input.buffers[1].data);
        if (!left || !right) return status::paramError;
    }
    if (count == 1) {
        // The mean keeps the level in range: 0.8 and 0.4 give 0.6.
        for (uint32_t i = 0; i < frames; ++i) ports[0][i] = 0.5f * (left[i] + right[i]);
    } else {
        for (size_t port = 0; port < count; ++port) {
            const float* source = port == 0 ? left : port == 1 ? right : silence;
            std::memcpy(ports[port], source, frames * sizeof(float));
        }
    }
    return status::ok;
}

Status Unit::checkOutputList(uint32_t bus, uint32_t frames, const BufferList& list, uint32_t maxBlock) {
    if (bus != 0 || list.count == 0 || !list.buffers) return status::paramError;
    for (uint32_t c = 0; c < std::min<uint32_t>(list.count, 2); ++c) {
        const AudioBuffer& b = list.buffers[c];
        // With maxBlock 512, a 1024-frame call without data pointers is refused, since the list
        // can be lent only one chunk's buffers.
        if (!b.data && frames > maxBlock) return status::tooManyFramesToProcess;
        if (b.data && b.bytes < frames * 4) return status::paramError;
    }
    return status::ok;
}

void Unit::deliverChunk(BufferList& list, float* const* outputs, size_t count, uint32_t offset, uint32_t chunk,
                        uint32_t frames) {
    for (uint32_t c = 0; c < std::min<uint32_t>(list.count, 2); ++c) {
        // With one output, count - 1 is 0 and both channels read it; count must be at least 1.
        float* out = outputs[std::min<size_t>(c, count - 1)];
        AudioBuffer& b = list.buffers[c];
        // The plug-in's own buffer is lent, not copied, so it must stay unchanged until the caller
        // has read it.
        if (!b.data) b.data = out;  // the whole block in one chunk
        else std::memcpy(static_cast<float*>(b.data) + offset, out, chunk * sizeof(float));
        b.bytes = frames * 4;
    }
}

bool Unit::musicalContext(double* tempo, double* numerator, long* denominator, double* beat,
                          long* offsetToNextBeat, double* downbeat) const {
    return musicalContext_ &&
           musicalContext_(tempo, numerator, denominator, beat, offsetToNextBeat, downbeat);
}

bool Unit::transportState(uint32_t* flags, double* sample, double* cycleStart,
                          double* cycleEnd) const {
    return transportState_ && transportState_(flags, sample, cycleStart, cycleEnd);
}

}  // namespace tb::platform
