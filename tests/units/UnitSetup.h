#pragma once
// Setting up any unit, built-in or LV2, the way the rack does, and finding its
// parameters by name.
#include <gtest/gtest.h>

#include <string>

#include "platform/units/Unit.h"

namespace tb::test {

// Stereo buses at `rate` (an input bus for effects) and 4096 frames at most.
inline void configureBuses(platform::Unit& unit, double rate = 48000) {
    if (unit.inputBusCount() > 0) {
        ASSERT_FALSE(unit.setInputFormat(0, rate, 2));
    }
    ASSERT_FALSE(unit.setOutputFormat(0, rate, 2));
    unit.setMaximumFramesToRender(4096);
}

// Configures buses as the rack does and initializes.
inline void prepareUnit(platform::Unit& unit, double rate = 48000) {
    configureBuses(unit, rate);
    ASSERT_EQ(unit.initialize(), platform::status::ok);
}

inline uint32_t parameterId(const platform::Unit& unit, const std::string& name) {
    for (const auto& p : unit.parameters())
        if (p.name == name) return p.id;
    ADD_FAILURE() << "no parameter " << name;
    return 0;
}

inline void setParam(platform::Unit& unit, const std::string& name, float value) {
    unit.setParameter(parameterId(unit, name), value);
}

}  // namespace tb::test
