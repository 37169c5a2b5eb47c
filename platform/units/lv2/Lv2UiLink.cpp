/*
 * Passes control values and atom events between a plug-in and its interface, and remembers per
 * port what the interface shows. fromUi() takes the interface's writes, toUi() sends what differs
 * from that memory, and both update it, so a value is not echoed to the interface that wrote it.
 * The unit is held weakly: once it is gone, both do nothing. Ports are looked up by number, so
 * info_.ports must be in index order without gaps.
 */
#include "platform/units/lv2/Lv2UiLink.h"

#include <lv2/atom/util.h>
#include <lv2/patch/patch.h>
#include <lv2/ui/ui.h>

#include <cmath>
#include <cstring>

#include "platform/units/lv2/Lv2Unit.h"

namespace tb::platform::lv2 {

Lv2UiLink::Lv2UiLink(const std::shared_ptr<Lv2Unit>& unit)
    : unit_(unit), info_(unit->info()), shown_(info_.ports.size()),
      eventTransfer_(unit->world()->urids.map(LV2_ATOM__eventTransfer)),
      atomObject_(unit->world()->urids.map(LV2_ATOM__Object)),
      patchSet_(unit->world()->urids.map(LV2_PATCH__Set)),
      event_(65536 / sizeof(uint64_t)) {}

void Lv2UiLink::fromUi(uint32_t port, uint32_t size, uint32_t protocol, const void* buffer) {
    if (port >= info_.ports.size() || !buffer) return;
    auto unit = unit_.lock();
    if (!unit) return;
    if (protocol == eventTransfer_) {
        const auto* atom = static_cast<const LV2_Atom*>(buffer);
        // The header must be there before atom->size can be read. An atom of 12 body bytes needs 8
        // + 12 = 20.
        if (size < sizeof(LV2_Atom) || size < sizeof(LV2_Atom) + atom->size) return;
        // A property set from the interface (a sample or file chosen) is the player's change.
        if (atom->type == atomObject_ && atom->size >= sizeof(LV2_Atom_Object_Body) &&
            reinterpret_cast<const LV2_Atom_Object*>(atom)->body.otype == patchSet_)
            edited_ = true;
        unit->sendToPlugin(port, *atom);
        return;
    }
    if (protocol != 0 || size != sizeof(float)) return;
    if (info_.ports[port].kind != PortKind::controlIn) return;
    float value;
    std::memcpy(&value, buffer, sizeof value);
    // An interface may write back what it was shown; only a new value is the player's.
    if (unit->parameter(port) != value) edited_ = true;
    unit->setParameter(port, value);
    shown_[port] = value;  // the interface shows it already
}

void Lv2UiLink::toUi(const Deliver& deliver) {
    auto unit = unit_.lock();
    if (!unit) return;
    for (const PortInfo& p : info_.ports) {
        if (p.kind != PortKind::controlIn && p.kind != PortKind::controlOut) continue;
        float value = unit->controlValue(p.index);
        const std::optional<float>& shown = shown_[p.index];
        // NaN never equals itself, so without the second test it would be sent again every round.
        if (shown && (*shown == value || (std::isnan(*shown) && std::isnan(value)))) continue;
        if (deliver(p.index, sizeof(float), 0, &value)) shown_[p.index] = value;
    }
    uint32_t port = 0;
    auto* atom = reinterpret_cast<LV2_Atom*>(event_.data());
    // Empties the queue each time. The buffer is made of 64-bit words to give atoms their 8-byte
    // alignment, and each event overwrites the last, so `deliver` must be done with it on return.
    while (unit->receiveForInterface(port, atom, event_.size() * sizeof(uint64_t))) {
        // An event the interface cannot take now is dropped: the plug-in sends more.
        if (deliver(port, uint32_t(sizeof(LV2_Atom) + atom->size), eventTransfer_, atom)) ++delivered_;
    }
}

void Lv2UiLink::forgetShown() {
    for (auto& shown : shown_) shown.reset();
}

uint32_t Lv2UiLink::portIndex(const char* symbol) const {
    for (const PortInfo& p : info_.ports)
        if (p.symbol == symbol) return p.index;
    return LV2UI_INVALID_PORT_INDEX;
}

// Empty for a port out of range and for one whose value the interface has not seen.
std::optional<float> Lv2UiLink::shownValue(uint32_t port) const {
    return port < shown_.size() ? shown_[port] : std::nullopt;
}

}  // namespace tb::platform::lv2
