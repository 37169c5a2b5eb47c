// A helper process that misbehaves on purpose, one way per row: each costs the host a
// bounded time and memory, fails only its own unit with a message that names it, and
// leaves no process or descriptor behind, while a unit in a sound helper plays on.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

#include "IsolationFixture.h"
#include "platform/units/isolated/IsolatedUnit.h"

namespace tb::test {
namespace {

using isolated::IsolatedUnit;

// Every wait on a hostile helper's answer; long enough for a loaded machine to answer
// a sound call, short enough for the table to take seconds.
constexpr int waitBoundMs = 400;

int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

long statusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return -1;
}

// Processes of the group that still run (a zombie has ended, and waits only for a reaper).
int livingInGroup(int group) {
    int living = 0;
    DIR* dir = opendir("/proc");
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
        char state = 0;
        int parent = 0, pgrp = 0;
        if (std::sscanf(line.c_str() + line.rfind(')') + 2, "%c %d %d", &state, &parent, &pgrp) == 3 &&
            pgrp == group && state != 'Z')
            ++living;
    }
    if (dir) closedir(dir);
    return living;
}

enum class Act { create, readState, sendState, render, editor };

struct Row {
    const char* mode;  // what the hostile helper does, as it reads it
    Act act;           // what the host asks of it
    const char* says;  // in the failure's message; null where nothing fails
    bool prompt;       // seen at once, not when a wait runs out
};

const Row rows[] = {
    {"hello", Act::create, "exited with status 3", true},
    {"huge-header", Act::readState, "stopped responding", true},
    {"stall", Act::readState, "stopped responding", false},
    {"deaf", Act::sendState, "stopped responding", false},
    {"wrong-op", Act::readState, "stopped responding", true},
    {"extra", Act::readState, "stopped responding", true},
    {"shared", Act::readState, "cannot be read", true},
    {"nan", Act::render, nullptr, true},
    {"editor", Act::editor, nullptr, true},
    {"fork", Act::readState, "stopped responding", true},
    {"slow", Act::render, nullptr, false},
};

// A state larger than a socket's buffer, so that a helper that does not read stops the send.
PropertyDict largeState() { return {{"blob", Bytes(4 << 20, 1)}}; }

void act(const Row& row, IsolatedUnit& unit) {
    if (row.act == Act::readState) {
        try {
            unit.fullState();
            ADD_FAILURE() << "a state came from a hostile helper";
        } catch (const StateUnavailable& e) {
            EXPECT_NE(e.error.description.find(row.says), std::string::npos) << e.error.description;
            EXPECT_NE(e.error.description.find("Hostile"), std::string::npos) << e.error.description;
        }
    } else if (row.act == Act::sendState) {
        const auto error = unit.setFullState(largeState());
        ASSERT_TRUE(error);
        EXPECT_NE(error->description.find(row.says), std::string::npos) << error->description;
    } else if (row.act == Act::editor) {
        isolated::EditorGeometry geometry;
        ASSERT_FALSE(unit.openEditor(0, geometry));
        EXPECT_LE(geometry.width, 8192);
        EXPECT_GE(geometry.height, 0);
        EXPECT_TRUE(unit.idleEditor(geometry));
        EXPECT_LE(geometry.width, 8192);
        EXPECT_LE(geometry.height, 8192);
        EXPECT_TRUE(unit.helperAlive());
    } else if (std::string(row.mode) == "nan") {
        prepare(unit, nullptr);
        unit.setDeadlineShare(1000);  // the block is to come back, even on a busy machine
        TestClock clock;
        std::vector<float> left, right;
        ASSERT_EQ(renderBlock(unit, clock, 256, left, right), status::ok);
        // NaN, Inf, -Inf and a denormal become silence; a sound sample stays.
        std::vector<float> expected(left.size());
        for (size_t i = 0; i < expected.size(); ++i) expected[i] = i % 5 == 4 ? 0.5f : 0.f;
        EXPECT_EQ(left, expected);
        EXPECT_EQ(right, expected);
        EXPECT_TRUE(unit.helperAlive());
    } else {
        // Late with every block, never stuck: ended as hung after a run of misses.
        prepare(unit, nullptr);
        TestClock clock;
        Status s = status::ok;
        for (int block = 0; block < 200 && s == status::ok; ++block) {
            std::vector<float> left, right;
            s = renderBlock(unit, clock, 256, left, right);
            std::this_thread::sleep_for(std::chrono::microseconds(256 * 1'000'000 / 48000));
        }
        EXPECT_EQ(s, status::instanceInvalidated);
        EXPECT_TRUE(unit.hung());
        EXPECT_GE(unit.missedBlocks(), isolated::Helper::missedLimit);
    }
}

class HostileHelper : public testing::TestWithParam<Row> {};

TEST_P(HostileHelper, CostsTheHostABoundedTimeAndOnlyItsOwnUnit) {
    const Row& row = GetParam();
    Loaded neighbour = loadPlugin("urn:tonebench:test:tone", true);
    ASSERT_TRUE(neighbour.unit);
    prepare(*neighbour.unit, nullptr);
    std::dynamic_pointer_cast<IsolatedUnit>(neighbour.unit)->setDeadlineShare(1000);

    const int descriptors = openDescriptors();
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long resident = statusField("VmRSS");
    const auto began = std::chrono::steady_clock::now();
    int group = 0;
    {
        setenv("TONEBENCH_UNIT_HOST", TONEBENCH_HOSTILE_HELPER, 1);
        setenv("TONEBENCH_HOSTILE", row.mode, 1);
        std::optional<Error> error;
        auto unit = IsolatedUnit::create({"lv2", "urn:hostile", "Hostile", 0, 1, std::nullopt}, nullptr, error);
        unsetenv("TONEBENCH_UNIT_HOST");
        unsetenv("TONEBENCH_HOSTILE");
        if (row.act == Act::create) {
            ASSERT_FALSE(unit);
            ASSERT_TRUE(error);
            // The status line's text as it stands, the reason beside it.
            EXPECT_EQ(error->description, "The plug-in \u201cHostile\u201d could not be started.");
            EXPECT_NE(error->detail.find(row.says), std::string::npos) << error->detail;
        } else {
            ASSERT_TRUE(unit) << (error ? error->description : "");
            group = unit->helperPid();
            unit->helper()->setLongestWait(waitBoundMs);
            const auto asked = std::chrono::steady_clock::now();
            act(row, *unit);
            // A helper that is gone, or plainly out of step, costs no wait.
            if (row.prompt) {
                EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(waitBoundMs / 2));
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(seconds, 5.0) << "the host waited on a hostile helper";
    // A 512 MiB header, a state that expands to gigabytes: none of it is held.
    EXPECT_LT(statusField("VmHWM") - resident, 64 << 10) << "kB more at the peak";

    if (group > 0) {
        for (int i = 0; i < 200 && livingInGroup(group) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(livingInGroup(group), 0) << "a process of the helper's is left";
    }
    EXPECT_EQ(openDescriptors(), descriptors);

    // The sound helper's unit never noticed.
    TestClock clock;
    std::vector<float> left, right;
    EXPECT_EQ(renderBlock(*neighbour.unit, clock, 256, left, right), status::ok);
    EXPECT_TRUE(std::dynamic_pointer_cast<IsolatedUnit>(neighbour.unit)->helperAlive());
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileHelper, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<Row>& info) {
                             std::string name = info.param.mode;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace tb::test
