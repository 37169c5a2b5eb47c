// Full state of an LV2 unit: the plug-in's own state (through its state interface,
// with the control values) as Turtle under "lv2", and the control values by port
// symbol under "controls", readable without lilv.
#include <lv2/state/state.h>

#include <cstring>

#include "platform/units/lv2/Lv2Unit.h"

namespace tb::platform::lv2 {

namespace {

constexpr const char* stateUri = "urn:tonebench:unit-state";
// Asks the plug-in for plain values that mean the same on another machine, since they end up as
// text.
constexpr uint32_t saveFlags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;

Error invalid(const PluginInfo& info, const std::string& why) {
    return Error{"The saved state of \xE2\x80\x9C" + info.name + "\xE2\x80\x9D cannot be used: " +
                     why,
                 status::invalidProperty};
}

}  // namespace

// Matches control inputs only, so the symbol of an audio, atom or output port gives null just as
// an unknown one does. The pointer is into info_.ports; nothing is copied.
const PortInfo* Lv2Unit::portBySymbol(const char* symbol) const {
    for (const PortInfo& p : info_.ports)
        if (p.kind == PortKind::controlIn && p.symbol == symbol) return &p;
    return nullptr;
}

// lilv calls this for port values while captureState() runs, with the unit as `self`. It wants a
// pointer that outlives the call, and values_ holds atomics, so the value is first copied into the
// port's own slot in saving_.
const void* Lv2Unit::portValue(const char* symbol, void* self, uint32_t* size, uint32_t* type) {
    auto* unit = static_cast<Lv2Unit*>(self);
    const PortInfo* port = unit->portBySymbol(symbol);
    if (!port) {
        *size = *type = 0;
        // Null with size and type 0 is how lilv is told that there is no value.
        return nullptr;
    }
    unit->saving_[port->index] = unit->values_[port->index].load();
    *size = sizeof(float);
    *type = unit->world_->uri.atomFloat;
    return &unit->saving_[port->index];
}

// lilv calls this for each control value found in a state that restoreState() applies. The type
// must come with its exact size, and everything is turned into float: an Int of 3 becomes 3.0, a
// Bool of any nonzero number becomes 1.0. Unknown symbols and other types are ignored.
void Lv2Unit::setPortValue(const char* symbol, void* self, const void* value, uint32_t size,
                           uint32_t type) {
    auto* unit = static_cast<Lv2Unit*>(self);
    const PortInfo* port = unit->portBySymbol(symbol);
    const Urids& u = unit->world_->uri;
    if (!port || !value) return;
    float v;
    if (type == u.atomFloat && size == sizeof(float)) v = *static_cast<const float*>(value);
    else if (type == u.atomDouble && size == sizeof(double)) v = float(*static_cast<const double*>(value));
    else if (type == u.atomInt && size == sizeof(int32_t)) v = float(*static_cast<const int32_t*>(value));
    else if (type == u.atomLong && size == sizeof(int64_t)) v = float(*static_cast<const int64_t*>(value));
    else if (type == u.atomBool && size == sizeof(int32_t)) v = *static_cast<const int32_t*>(value) ? 1.f : 0.f;
    else return;
    // setFullState() holds the world's lock while this runs, and std::mutex is not recursive, so
    // setParameter() must not take that lock.
    unit->setParameter(port->index, v);
}

// The caller owns the result and frees it with lilv_state_free(). The const_cast is needed because
// lilv passes the unit on as a plain void*, and portValue() writes to saving_.
LilvState* Lv2Unit::captureState() const {
    return lilv_state_new_from_instance(info_.plugin, instance_, world_->urids.mapFeature(),
                                        nullptr, nullptr, nullptr, nullptr, &Lv2Unit::portValue,
                                        const_cast<Lv2Unit*>(this), saveFlags, features_.data());
}

void Lv2Unit::restoreState(const LilvState* state) {
    lilv_state_restore(state, instance_, &Lv2Unit::setPortValue, this, 0, features_.data());
}

// The lock covers just the calls into lilv; the control values come from atomics and need none. If
// the capture or its text fails, "lv2" is left out and "controls" is still there.
PropertyDict Lv2Unit::fullState() const {
    PropertyDict state;
    {
        std::lock_guard guard(world_->lock);
        if (LilvState* captured = captureState()) {
            char* text = lilv_state_to_string(world_->lilv(), world_->urids.mapFeature(),
                                              world_->urids.unmapFeature(), captured, stateUri,
                                              nullptr);
            if (text) state["lv2"] = std::string(text);
            lilv_free(text);
            lilv_state_free(captured);
        }
    }
    PropertyDict controls;
    for (const PortInfo& p : info_.ports)
        if (p.kind == PortKind::controlIn) controls[p.symbol] = double(values_[p.index].load());
    state["controls"] = std::move(controls);
    return state;
}

// Checks the form of both parts before changing anything, and either may be absent. The plug-in's
// state goes first and the control values second, so these win: with a gain of 0.5 in the Turtle
// and 0.8 in "controls", the last setParameter() call gets 0.8.
std::optional<Error> Lv2Unit::setFullState(const PropertyDict& state) {
    const PropertyDict* controls = nullptr;
    if (auto it = state.find("controls"); it != state.end()) {
        controls = it->second.get<PropertyDict>();
        if (!controls) return invalid(info_, "its control values are not a dictionary.");
        for (const auto& [symbol, value] : *controls)
            if (!value.get<double>() && !value.get<int64_t>())
                return invalid(info_, "the value of \xE2\x80\x9C" + symbol + "\xE2\x80\x9D is not a number.");
    }
    const std::string* text = nullptr;
    if (auto it = state.find("lv2"); it != state.end()) {
        text = it->second.get<std::string>();
        if (!text) return invalid(info_, "its plug-in state is not text.");
    }

    if (text) {
        std::lock_guard guard(world_->lock);
        LilvState* parsed = lilv_state_new_from_string(world_->lilv(),
                                                       world_->urids.mapFeature(), text->c_str());
        if (!parsed) return invalid(info_, "its plug-in state cannot be read.");
        const LilvNode* owner = lilv_state_get_plugin_uri(parsed);
        // The state names the plug-in it was made from; one for another URI is refused before any
        // of it reaches the instance.
        if (!owner || info_.uri != lilv_node_as_uri(owner)) {
            lilv_state_free(parsed);
            return invalid(info_, "it belongs to another plug-in.");
        }
        restoreState(parsed);
        lilv_state_free(parsed);
    }
    if (controls) {
        for (const auto& [symbol, value] : *controls) {
            const PortInfo* port = portBySymbol(symbol.c_str());
            // A symbol that is no control input here is passed over, so a state saved with other
            // ports still loads.
            if (!port) continue;
            const double* d = value.get<double>();
            // The check at the top let through nothing but doubles and 64-bit integers, so when
            // the first is null the second is not.
            setParameter(port->index, d ? float(*d) : float(*value.get<int64_t>()));
        }
    }
    return std::nullopt;
}

}  // namespace tb::platform::lv2
