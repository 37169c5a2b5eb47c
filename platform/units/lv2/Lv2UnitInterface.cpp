// The messages between an LV2 plug-in and its own interface: the main thread's side
// and the render thread's, which meet in two lock-free rings.
#include <lv2/atom/util.h>

#include <cstring>

#include "platform/units/lv2/Lv2Unit.h"

namespace tb::platform::lv2 {

namespace {

constexpr size_t toPluginBytes = 16384;
constexpr size_t fromPluginBytes = 262144;  // scopes and meters send whole blocks

struct Staged {
    uint32_t port;
    uint32_t bytes;  // of the atom that follows, header included
};

size_t padded(size_t bytes) { return (bytes + 7) & ~size_t(7); }

}  // namespace

void Lv2Unit::attachInterface(bool attached) {
    if (attached && !toPlugin_) {
        // Made once, before the render thread is told to look at them.
        toPlugin_ = std::make_unique<AtomRing>(toPluginBytes);
        fromPlugin_ = std::make_unique<AtomRing>(fromPluginBytes);
        staged_.assign(toPluginBytes / sizeof(uint64_t), 0);
        sequenceType_ = world_->urids.map(LV2_ATOM__Sequence);
    }
    interfaceAttached_.store(attached);
    if (attached) {
        // What the plug-in sent for an earlier interface is of no use to this one:
        // with no room, every message is skipped.
        uint32_t port = 0;
        LV2_Atom none;
        fromPlugin_->pop(port, &none, 0);
    }
}

std::optional<Lv2Unit::InstanceAccess> Lv2Unit::instanceAccess() const {
    std::lock_guard guard(world_->lock);
    if (!instance_) return std::nullopt;
    return InstanceAccess{lilv_instance_get_handle(instance_), lilv_instance_get_descriptor(instance_)->extension_data};
}

bool Lv2Unit::sendToPlugin(uint32_t port, const LV2_Atom& atom) {
    if (!interfaceAttached_.load() || port >= info_.ports.size() ||
        info_.ports[port].kind != PortKind::atomIn)
        return false;
    return toPlugin_->push(port, atom);
}

bool Lv2Unit::receiveForInterface(uint32_t& port, LV2_Atom* out, size_t capacity) {
    return fromPlugin_ && fromPlugin_->pop(port, out, capacity);
}

void Lv2Unit::stageInterfaceEvents() {
    stagedBytes_ = 0;
    if (!interfaceAttached_.load()) return;
    auto* base = reinterpret_cast<uint8_t*>(staged_.data());
    const size_t room = staged_.size() * sizeof(uint64_t);
    while (room - stagedBytes_ > sizeof(Staged) + sizeof(LV2_Atom)) {
        auto* entry = reinterpret_cast<Staged*>(base + stagedBytes_);
        auto* atom = reinterpret_cast<LV2_Atom*>(entry + 1);
        uint32_t port = 0;
        if (!toPlugin_->pop(port, atom, room - stagedBytes_ - sizeof(Staged))) break;
        entry->port = port;
        entry->bytes = uint32_t(sizeof(LV2_Atom) + atom->size);
        stagedBytes_ += padded(sizeof(Staged) + entry->bytes);
    }
}

void Lv2Unit::appendInterfaceEvents(uint32_t port) {
    const auto* base = reinterpret_cast<const uint8_t*>(staged_.data());
    for (size_t at = 0; at < stagedBytes_;) {
        const auto* entry = reinterpret_cast<const Staged*>(base + at);
        at += padded(sizeof(Staged) + entry->bytes);
        if (entry->port != port) continue;
        if (!lv2_atom_forge_frame_time(&forge_, 0)) return;
        if (!lv2_atom_forge_write(&forge_, entry + 1, entry->bytes)) return;
    }
}

void Lv2Unit::publishOutputEvents() {
    if (!interfaceAttached_.load()) return;
    for (const PortInfo& p : info_.ports) {
        if (p.kind != PortKind::atomOut) continue;
        const auto* sequence = reinterpret_cast<const LV2_Atom_Sequence*>(atoms_[p.index].data());
        if (sequence->atom.type != sequenceType_ ||
            sequence->atom.size > sequenceBytes - sizeof(LV2_Atom))
            continue;
        LV2_ATOM_SEQUENCE_FOREACH (sequence, event) {
            if (!fromPlugin_->push(p.index, event->body)) return;  // full: the interface catches up later
        }
    }
}

}  // namespace tb::platform::lv2
