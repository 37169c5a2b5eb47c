#pragma once
// Sessions for tests, fuzz seeds and benchmarks: a full rack of plug-ins with states.
#include <array>
#include <string>

#include "platform/files/Property.h"
#include "platform/units/Types.h"
#include "session/Session.h"

namespace tb::test {

// A full-state dictionary of about `bytes` bytes, as a binary property list.
inline platform::Bytes stateOf(const std::string& name, size_t bytes = 16) {
    platform::PropertyDict state{{"name", name}, {"volume", 0.5}, {"steps", int64_t(7)},
                                 {"blob", platform::Bytes(bytes, uint8_t(name.size()))}};
    return platform::toBinaryPropertyList(state);
}

inline Plugin samplePlugin(const std::string& name, platform::FourCC type) {
    return {type, platform::fourcc("Smpl") + uint32_t(name.size()), platform::fourcc("Test"), "Test",
            name};
}

// An instrument on tracks 0 and 2, effects here and there, an input on track 1.
inline Session sampleSession() {
    Session s;
    s.units.resize(19);
    s.units[0] = {samplePlugin("Keys", platform::kind::instrument), stateOf("Keys"), false};
    s.units[2] = {samplePlugin("Echo", platform::kind::effect), stateOf("Echo"), true};
    s.units[8] = {samplePlugin("Bass", platform::kind::instrument), std::nullopt, false};
    s.units[9] = {samplePlugin("Arp", platform::kind::musicEffect), stateOf("Arp"), false};
    s.units[17] = {samplePlugin("Verb", platform::kind::effect), stateOf("Verb"), false};
    s.levels = {{-6, 0.25, false, true}, {-12.5, -1, true, false}, {0, 0, false, false},
                {6, 1, false, false}, {-3, 0, false, false}};
    s.tempo = 97.5;
    s.piano = {3, 110, 9};
    s.focus = 2;
    s.output = "speakers";
    s.input = "interface";
    s.pair = 2;
    s.sources = {std::nullopt, Source{0, 1}, std::nullopt, Source{3, 3}};
    return s;
}

// Two large sessions that differ: what the killed writer saves in turn.
inline std::array<Session, 2> writerSessions() {
    std::array<Session, 2> sessions{sampleSession(), sampleSession()};
    sessions[0].units[0].state = stateOf("Keys", 3 << 20);
    sessions[1].units[17].state = stateOf("Verb", 2 << 20);
    sessions[1].tempo = 140;
    return sessions;
}

}  // namespace tb::test
