#pragma once
// The lilv world shared by the provider and every LV2 unit, with the URID map the
// plug-ins get. lilv is not thread-safe: every call into the world holds `lock`.
#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tb::platform::lv2 {

// URIs mapped to URIDs, and back. Thread-safe; never called from the render thread
// by the host (which only uses URIDs mapped in advance).
class UridMap {
public:
    UridMap();
    LV2_URID map(const char* uri);
    const char* unmap(LV2_URID urid);
    LV2_URID_Map* mapFeature() { return &map_; }
    LV2_URID_Unmap* unmapFeature() { return &unmap_; }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, LV2_URID> ids_;
    std::deque<std::string> uris_;  // deque: unmapped pointers stay valid
    LV2_URID_Map map_;
    LV2_URID_Unmap unmap_;
};

// URIDs the host itself writes or reads.
struct Urids {
    explicit Urids(UridMap& map);
    LV2_URID atomChunk, atomFloat, atomDouble, atomInt, atomLong, atomBool;
    LV2_URID midiEvent;
    LV2_URID timePosition, timeBar, timeBarBeat, timeBeat, timeBeatUnit, timeBeatsPerBar,
        timeBeatsPerMinute, timeFrame, timeSpeed;
    LV2_URID minBlockLength, maxBlockLength, nominalBlockLength, sequenceSize, sampleRate;
};

class World {
public:
    // Loads every bundle on `lv2Path` (LV2_PATH syntax), or the default locations.
    explicit World(const std::optional<std::string>& lv2Path);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    LilvWorld* lilv() const { return world_; }
    // How many worlds exist: each holds the data of the plug-ins it was asked about.
    static int alive();
    std::mutex lock;
    UridMap urids;
    const Urids uri{urids};

    // Nodes the scan and the units ask about.
    LilvNode *audioPort, *controlPort, *atomPort, *cvPort, *inputPort, *outputPort,
        *instrumentPlugin, *midiEvent, *timePosition, *connectionOptional, *unit, *integer, *toggled,
        *enumeration, *logarithmic, *reportsLatency, *designation, *latencyDesignation;

private:
    LilvWorld* world_;
};

}  // namespace tb::platform::lv2
