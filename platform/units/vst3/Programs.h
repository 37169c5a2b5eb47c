#pragma once
// A plug-in's program lists as its controller's unit information gives them: every
// program with its bank (its list's name) and the value of the parameter the plug-in
// flags as its program change for the list's unit, which selects it.
#include <string>
#include <vector>

#include "platform/units/vst3/Abi.h"

namespace tb::platform::vst3 {

struct Program {
    std::string bank, name;
    v3_param_id parameter = 0;
    double normalised = 0;
};

// The programs of `controller`; none where it has no program lists, and none with
// `fault` saying what is wrong where its unit information misreports. Not on the
// audio threads; calls the controller, allocates.
std::vector<Program> readPrograms(v3_edit_controller** controller, std::string& fault);

}  // namespace tb::platform::vst3
