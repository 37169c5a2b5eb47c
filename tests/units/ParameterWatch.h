#pragma once
// Tells whether any of a unit's parameters moved since the watch began: what an
// interface's control, turned by a test, writes.
#include <vector>

#include "platform/units/Unit.h"

namespace tb::test {

class ParameterWatch {
public:
    explicit ParameterWatch(platform::Unit& unit) : unit_(unit), parameters_(unit.parameters()) {
        for (const platform::Parameter& p : parameters_) start_.push_back(unit.parameter(p.id));
    }
    bool moved() const {
        for (size_t i = 0; i < parameters_.size(); ++i)
            if (unit_.parameter(parameters_[i].id) != start_[i]) return true;
        return false;
    }

private:
    platform::Unit& unit_;
    std::vector<platform::Parameter> parameters_;
    std::vector<float> start_;
};

}  // namespace tb::test
