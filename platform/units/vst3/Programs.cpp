/*
 * Joins three things the controller reports separately: program lists by id, program-change
 * parameters by unit, and the units that tie one to the other. Lists are read first, as without
 * them there is nothing to join; then each unit that names a list yields one entry per program.
 * The first contradiction sets `fault` and drops everything gathered so far, so a caller gets the
 * full set or none.
 */
#include "platform/units/vst3/Programs.h"

#include <map>

#include "platform/units/Types.h"

namespace tb::platform::vst3 {

namespace {

// More than any plug-in offers: a count past it is garbage.
constexpr int32_t largestCount = 1 << 16;
constexpr int32_t noProgramList = -1;

// The interface for as long as it is read.
struct UnitInformation {
    v3_unit_information** units = nullptr;
    ~UnitInformation() {
        if (units) v3_cpp_obj_unref(units);
    }
    v3_unit_information* operator->() const { return v3_cpp_obj(units); }
};

// The program-change parameter of each unit, by the unit's id.
std::map<int32_t, v3_param_info> programChanges(v3_edit_controller** controller) {
    // Parameters that cannot be read are passed over, and of two flagged for the same unit
    // `emplace` keeps the first.
    std::map<int32_t, v3_param_info> changes;
    const int32_t count = v3_cpp_obj(controller)->get_parameter_count(controller);
    for (int32_t i = 0; i < count && i < largestCount; ++i) {
        v3_param_info info{};
        if (v3_cpp_obj(controller)->get_parameter_info(controller, i, &info) == V3_OK &&
            (info.flags & V3_PARAM_PROGRAM_CHANGE))
            changes.emplace(info.unit_id, info);
    }
    return changes;
}

}  // namespace

std::vector<Program> readPrograms(v3_edit_controller** controller, std::string& fault) {
    UnitInformation units;
    if (!controller ||
        v3_cpp_obj_query_interface(controller, v3_unit_information_iid, &units.units) != V3_OK || !units.units) {
        // A failed query may leave a value behind; clearing it keeps the destructor from releasing
        // a reference that was not given. `fault` stays untouched, since having no unit
        // information is no misreport.
        units.units = nullptr;
        return {};
    }
    auto misreports = [&](std::string why) {
        fault = std::move(why);
        return std::vector<Program>{};
    };
    std::map<int32_t, v3_program_list_info> lists;
    const int32_t listCount = units->get_program_list_count(units.units);
    if (listCount < 0 || listCount > largestCount)
        return misreports("it counts " + std::to_string(listCount) + " program lists");
    for (int32_t i = 0; i < listCount; ++i) {
        v3_program_list_info list{};
        if (units->get_program_list_info(units.units, i, &list) != V3_OK)
            return misreports("program list " + std::to_string(i + 1) + " cannot be read");
        if (list.programCount <= 0 || list.programCount > largestCount)
            return misreports("the program list " + quoted(utf8Of(list.name, 128)) + " counts " +
                              std::to_string(list.programCount) + " programs");
        lists.emplace(list.id, list);
    }
    if (lists.empty()) return {};

    const std::map<int32_t, v3_param_info> changes = programChanges(controller);
    std::vector<Program> programs;
    const int32_t unitCount = units->get_unit_count(units.units);
    for (int32_t u = 0; u < unitCount && u < largestCount; ++u) {
        v3_unit_info unit{};
        if (units->get_unit_info(units.units, u, &unit) != V3_OK)
            return misreports("unit " + std::to_string(u + 1) + " cannot be read");
        if (unit.program_list_id == noProgramList) continue;
        auto list = lists.find(unit.program_list_id);
        if (list == lists.end())
            return misreports("the unit " + quoted(utf8Of(unit.name, 128)) + " names a program list it does not have");
        const std::string bank = utf8Of(list->second.name, 128);
        const int32_t count = list->second.programCount;
        auto change = changes.find(unit.id);
        if (change == changes.end())
            return misreports("no parameter changes the programs of " + quoted(bank));
        // The parameter steps through the list, one program a step.
        if (change->second.step_count != count - 1)
            return misreports("the program list " + quoted(bank) + " counts " + std::to_string(count) +
                              " programs, its program change " + std::to_string(change->second.step_count + 1));
        for (int32_t p = 0; p < count; ++p) {
            v3_str_128 text{};
            std::string name;
            // A failed call leaves `name` empty, so it ends in the same fault as a blank name.
            if (units->get_program_name(units.units, list->first, p, text) == V3_OK) name = utf8Of(text, 128);
            if (name.empty())
                return misreports("program " + std::to_string(p + 1) + " of " + quoted(bank) + " has no name");
            // Spreads the programs evenly over 0 to 1: five give 0, 0.25, 0.5, 0.75 and 1. A
            // single program takes 0, as the division would be by zero.
            programs.push_back({bank, std::move(name), change->second.param_id, count > 1 ? double(p) / (count - 1) : 0});
        }
    }
    // Reached when lists exist but no unit refers to one, so no parameter could select their
    // programs.
    if (programs.empty()) return misreports("no unit has its program lists");
    return programs;
}

}  // namespace tb::platform::vst3
