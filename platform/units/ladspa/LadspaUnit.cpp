#include "platform/units/ladspa/LadspaUnit.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/units/formats/FileProvider.h"

namespace tb::platform::ladspa {

namespace {

std::string quoted(const std::string& text) { return "\xE2\x80\x9C" + text + "\xE2\x80\x9D"; }

bool isAudio(LADSPA_PortDescriptor p) { return LADSPA_IS_PORT_AUDIO(p); }
bool isInput(LADSPA_PortDescriptor p) { return LADSPA_IS_PORT_INPUT(p); }

}  // namespace

Library::~Library() {
    if (handle) dlclose(handle);
}

const LADSPA_Descriptor* findDescriptor(const std::string& file, const std::string& identity,
                                        std::shared_ptr<Library>& library, std::optional<Error>& error) {
    library = std::make_shared<Library>();
    library->handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library->handle) {
        const char* why = dlerror();
        error = Error{"The plug-in file " + quoted(file) + " cannot be loaded: " + (why ? why : "unknown error") + ".",
                      status::failedInitialization};
        return nullptr;
    }
    auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(library->handle, "ladspa_descriptor"));
    if (!entry) {
        error = Error{"The file " + quoted(file) + " is no LADSPA plug-in: it has no entry point.",
                      status::failedInitialization};
        return nullptr;
    }
    for (unsigned long i = 0;; ++i) {
        const LADSPA_Descriptor* d = entry(i);
        if (!d) break;
        if (d->Label && std::to_string(d->UniqueID) + ":" + d->Label == identity) return d;
    }
    error = Error{"The plug-in " + quoted(identity) + " is not installed.", status::invalidProperty};
    return nullptr;
}

std::shared_ptr<Unit> make(const std::string& identifier, std::optional<Error>& error) {
    auto parts = formats::splitIdentifier(identifier);
    if (!parts) {
        error = Error{"The plug-in " + quoted(identifier) + " is not installed.", status::invalidProperty};
        return nullptr;
    }
    return LadspaUnit::create(parts->first, parts->second, error);
}

std::shared_ptr<LadspaUnit> LadspaUnit::create(const std::string& file, const std::string& identity,
                                               std::optional<Error>& error) {
    std::shared_ptr<Library> library;
    const LADSPA_Descriptor* d = findDescriptor(file, identity, library, error);
    if (!d) return nullptr;
    std::shared_ptr<LadspaUnit> unit(new LadspaUnit(std::move(library), d));
    if (unit->audioOuts_.empty()) {
        error = Error{"The plug-in " + quoted(unit->name_) + " has no audio output.", status::formatNotSupported};
        return nullptr;
    }
    if (!unit->instantiate(unit->sampleRate())) {
        error = Error{"The plug-in " + quoted(unit->name_) + " refused to start.", status::failedInitialization};
        return nullptr;
    }
    return unit;
}

LadspaUnit::LadspaUnit(std::shared_ptr<Library> library, const LADSPA_Descriptor* d)
    : Unit(std::any_of(d->PortDescriptors, d->PortDescriptors + d->PortCount,
                       [](auto p) { return isAudio(p) && isInput(p); }) ? 1 : 0,
           1),
      library_(std::move(library)),
      descriptor_(d),
      name_(d->Name ? d->Name : d->Label),
      controls_(d->PortCount, 0.f),
      values_(std::make_unique<std::atomic<float>[]>(d->PortCount)),
      audio_(d->PortCount),
      silence_(maxBlock, 0.f) {
    for (uint32_t p = 0; p < d->PortCount; ++p) {
        LADSPA_PortDescriptor kind = d->PortDescriptors[p];
        if (isAudio(kind)) {
            audio_[p].assign(maxBlock, 0.f);
            (isInput(kind) ? audioIns_ : audioOuts_).push_back(audio_[p].data());
        } else if (isInput(kind)) {
            values_[p].store(describe(p, sampleRate()).defaultValue);
        }
    }
}

LadspaUnit::~LadspaUnit() {
    if (handle_) {
        if (active_ && descriptor_->deactivate) descriptor_->deactivate(handle_);
        if (descriptor_->cleanup) descriptor_->cleanup(handle_);
    }
}

bool LadspaUnit::instantiate(double rate) {
    if (handle_ && descriptor_->cleanup) descriptor_->cleanup(handle_);
    handle_ = descriptor_->instantiate(descriptor_, static_cast<unsigned long>(rate));
    handleRate_ = rate;
    if (!handle_) return false;
    for (uint32_t p = 0; p < descriptor_->PortCount; ++p)
        descriptor_->connect_port(handle_, p, audio_[p].empty() ? &controls_[p] : audio_[p].data());
    return true;
}

Status LadspaUnit::prepare() {
    if (!handle_ || handleRate_ != sampleRate()) {
        if (!instantiate(sampleRate())) return status::failedInitialization;
    }
    if (descriptor_->activate) descriptor_->activate(handle_);
    active_ = true;
    return status::ok;
}

void LadspaUnit::release() {
    if (handle_ && active_ && descriptor_->deactivate) descriptor_->deactivate(handle_);
    active_ = false;
}

// ---- Parameters: the control inputs, by port index, described from their hints.

bool LadspaUnit::isControlInput(uint32_t port) const {
    if (port >= descriptor_->PortCount) return false;
    LADSPA_PortDescriptor kind = descriptor_->PortDescriptors[port];
    return !isAudio(kind) && isInput(kind);
}

Parameter LadspaUnit::describe(uint32_t port, double rate) const {
    const LADSPA_PortRangeHint& hint = descriptor_->PortRangeHints[port];
    const LADSPA_PortRangeHintDescriptor h = hint.HintDescriptor;
    const float scale = LADSPA_IS_HINT_SAMPLE_RATE(h) ? float(rate) : 1.f;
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
    float high = above ? hint.UpperBound * scale : std::max({low + 1.f, 1.f, reach});
    if (!below) low = std::min({low, high - 1.f, reach});
    if (LADSPA_IS_HINT_TOGGLED(h)) low = 0, high = 1;
    if (!(high > low)) high = low + 1;
    const bool logarithmic = LADSPA_IS_HINT_LOGARITHMIC(h) && low > 0;
    // The point `t` of the way from low to high, on the port's scale.
    auto between = [&](float t) {
        return logarithmic ? std::exp(std::log(low) * (1 - t) + std::log(high) * t) : low * (1 - t) + high * t;
    };
    float value = fixed.value_or(low);
    if (preset == LADSPA_HINT_DEFAULT_LOW) value = between(0.25f);
    if (preset == LADSPA_HINT_DEFAULT_MIDDLE) value = between(0.5f);
    if (preset == LADSPA_HINT_DEFAULT_HIGH) value = between(0.75f);
    if (preset == LADSPA_HINT_DEFAULT_MAXIMUM) value = high;
    if (LADSPA_IS_HINT_INTEGER(h)) value = std::round(value);
    const char* name = descriptor_->PortNames && descriptor_->PortNames[port] ? descriptor_->PortNames[port] : "";
    return {port, name, low, high, std::clamp(value, low, high), {}};
}

std::vector<Parameter> LadspaUnit::parameters() const {
    std::vector<Parameter> list;
    for (uint32_t p = 0; p < descriptor_->PortCount; ++p)
        if (isControlInput(p)) list.push_back(describe(p, sampleRate()));
    return list;
}

float LadspaUnit::parameter(uint32_t id) const { return isControlInput(id) ? values_[id].load() : 0.f; }

void LadspaUnit::setParameter(uint32_t id, float value) {
    if (!isControlInput(id) || !std::isfinite(value)) return;
    Parameter p = describe(id, sampleRate());
    values_[id].store(std::clamp(value, p.minimum, p.maximum));
}

// ---- State: the control values.

PropertyDict LadspaUnit::fullState() const {
    PropertyDict controls;
    for (uint32_t p = 0; p < descriptor_->PortCount; ++p)
        if (isControlInput(p)) controls[std::to_string(p)] = double(values_[p].load());
    PropertyDict state;
    state["controls"] = std::move(controls);
    return state;
}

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
        if (const auto* d = v->second.get<double>()) number = *d;
        else if (const auto* n = v->second.get<int64_t>()) number = double(*n);
        if (!number || !std::isfinite(*number))
            return Error{"The control " + quoted(describe(p, sampleRate()).name) + " of " + quoted(name_) +
                             " is not a number.",
                         status::invalidProperty};
        found.emplace_back(p, *number);
    }
    for (auto [port, value] : found) setParameter(port, float(value));
    return std::nullopt;
}

// ---- Render.

Status LadspaUnit::render(RenderFlags*, const TimeStamp& time, uint32_t bus, uint32_t frames, BufferList& list) {
    if (!initialized() || !handle_) return status::uninitialized;
    if (Status s = checkOutputList(bus, frames, list, maxBlock)) return s;
    for (uint32_t offset = 0; offset < frames;) {
        uint32_t chunk = std::min(frames - offset, maxBlock);
        if (!audioIns_.empty())
            if (Status s = pullInputPorts(time, offset, chunk, audioIns_.data(), audioIns_.size(), silence_.data()))
                return s;
        for (uint32_t p = 0; p < descriptor_->PortCount; ++p)
            if (isControlInput(p)) controls_[p] = values_[p].load();
        descriptor_->run(handle_, chunk);
        deliverChunk(list, audioOuts_.data(), audioOuts_.size(), offset, chunk, frames);
        offset += chunk;
    }
    return status::ok;
}

}  // namespace tb::platform::ladspa
