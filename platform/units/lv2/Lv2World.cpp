/*
 * Sets up what the LV2 units share: the table that numbers URIs, the numbers the host uses itself,
 * and a lilv world with its plug-ins loaded and its query nodes made. Plug-ins reach the table
 * through C function pointers that lead back to map() and unmap(). A World maps the host's own
 * URIDs as its members are built, before lilv loads anything in the constructor body.
 */
#include "platform/units/lv2/Lv2World.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/parameters/parameters.h>
#include <lv2/port-props/port-props.h>
#include <lv2/time/time.h>

#include <atomic>

namespace tb::platform::lv2 {

// The lambdas capture nothing, so they convert to C function pointers; the object travels as the
// handle and must stay at its address while a plug-in holds the feature.
UridMap::UridMap() {
    map_.handle = this;
    map_.map = [](LV2_URID_Map_Handle h, const char* uri) {
        return static_cast<UridMap*>(h)->map(uri);
    };
    unmap_.handle = this;
    unmap_.unmap = [](LV2_URID_Unmap_Handle h, LV2_URID urid) {
        return static_cast<UridMap*>(h)->unmap(urid);
    };
}

// Numbers are given in order from 1, as 0 means failure in LV2. The first URI gets 1, a second one
// 2, and asking for the first again finds 1 and adds nothing.
LV2_URID UridMap::map(const char* uri) {
    if (!uri) return 0;
    std::lock_guard guard(mutex_);
    auto [it, added] = ids_.try_emplace(uri, LV2_URID(uris_.size() + 1));
    if (added) uris_.emplace_back(uri);
    return it->second;
}

const char* UridMap::unmap(LV2_URID urid) {
    std::lock_guard guard(mutex_);
    // URID n is at index n - 1. The pointer is used after the mutex is released, which works
    // because entries are never removed or changed.
    return urid >= 1 && urid <= uris_.size() ? uris_[urid - 1].c_str() : nullptr;
}

// Reads the table at once, so in World the map must stay declared before the Urids built from it.
Urids::Urids(UridMap& m)
    : atomChunk(m.map(LV2_ATOM__Chunk)),
      atomFloat(m.map(LV2_ATOM__Float)),
      atomDouble(m.map(LV2_ATOM__Double)),
      atomInt(m.map(LV2_ATOM__Int)),
      atomLong(m.map(LV2_ATOM__Long)),
      atomBool(m.map(LV2_ATOM__Bool)),
      midiEvent(m.map(LV2_MIDI__MidiEvent)),
      timePosition(m.map(LV2_TIME__Position)),
      timeBar(m.map(LV2_TIME__bar)),
      timeBarBeat(m.map(LV2_TIME__barBeat)),
      timeBeat(m.map(LV2_TIME__beat)),
      timeBeatUnit(m.map(LV2_TIME__beatUnit)),
      timeBeatsPerBar(m.map(LV2_TIME__beatsPerBar)),
      timeBeatsPerMinute(m.map(LV2_TIME__beatsPerMinute)),
      timeFrame(m.map(LV2_TIME__frame)),
      timeSpeed(m.map(LV2_TIME__speed)),
      minBlockLength(m.map(LV2_BUF_SIZE__minBlockLength)),
      maxBlockLength(m.map(LV2_BUF_SIZE__maxBlockLength)),
      nominalBlockLength(m.map(LV2_BUF_SIZE__nominalBlockLength)),
      sequenceSize(m.map(LV2_BUF_SIZE__sequenceSize)),
      sampleRate(m.map(LV2_PARAMETERS__sampleRate)) {}

namespace {
std::atomic<int> worlds{0};
}

int World::alive() { return worlds; }

World::World(const std::optional<std::string>& lv2Path) : world_(lilv_world_new()) {
    ++worlds;
    if (lv2Path) {
        LilvNode* path = lilv_new_string(world_, lv2Path->c_str());
        // Must come before lilv_world_load_all(), which looks for bundles along this path.
        lilv_world_set_option(world_, LILV_OPTION_LV2_PATH, path);
        lilv_node_free(path);
    }
    lilv_world_load_all(world_);
    // The world's owner frees these nodes by hand: one added here must also join the list in the
    // destructor.
    auto node = [this](const char* uri) { return lilv_new_uri(world_, uri); };
    audioPort = node(LV2_CORE__AudioPort);
    controlPort = node(LV2_CORE__ControlPort);
    atomPort = node(LV2_ATOM__AtomPort);
    cvPort = node(LV2_CORE__CVPort);
    inputPort = node(LV2_CORE__InputPort);
    outputPort = node(LV2_CORE__OutputPort);
    instrumentPlugin = node(LV2_CORE__InstrumentPlugin);
    midiEvent = node(LV2_MIDI__MidiEvent);
    timePosition = node(LV2_TIME__Position);
    connectionOptional = node(LV2_CORE__connectionOptional);
    unit = node("http://lv2plug.in/ns/extensions/units#unit");
    integer = node(LV2_CORE__integer);
    toggled = node(LV2_CORE__toggled);
    enumeration = node(LV2_CORE__enumeration);
    logarithmic = node(LV2_PORT_PROPS__logarithmic);
    reportsLatency = node(LV2_CORE__reportsLatency);
    designation = node(LV2_CORE__designation);
    latencyDesignation = node(LV2_CORE__latency);
}

World::~World() {
    // Nodes belong to the lilv world, so they are freed before it.
    for (LilvNode* n : {audioPort, controlPort, atomPort, cvPort, inputPort, outputPort,
                        instrumentPlugin, midiEvent, timePosition, connectionOptional, unit, integer, toggled,
                        enumeration, logarithmic, reportsLatency, designation, latencyDesignation})
        lilv_node_free(n);
    lilv_world_free(world_);
    --worlds;
}

}  // namespace tb::platform::lv2
