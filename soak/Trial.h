#pragma once
// One plug-in put through what a set of sessions would ask of it: loaded the way the
// program loads it (isolated), ten seconds rendered with input, notes and a sweep of
// every parameter, its state taken and given back, and unloaded. The heap calls of its
// render are counted on a second run in process, where they can be seen.
#include <functional>
#include <string>

#include "platform/units/Registry.h"

namespace tb::soak {

// The stage reached, told before each starts, and the findings. A finding is one of
// "fails to load", "non-finite output", "allocates in run", "state fails", each with
// its detail.
struct TrialReport {
    std::function<void(const std::string& stage)> stage;
    std::function<void(const std::string& finding, const std::string& detail)> finding;
};

void runTrial(platform::Registry& registry, const platform::Component& component,
              const TrialReport& report);

}  // namespace tb::soak
