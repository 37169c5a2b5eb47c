#pragma once
// What the tests of plug-ins' own interfaces check, on a private X server: the
// processes that show them and what those have loaded, what the window shows, and
// controls dragged in them.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <QScreen>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "X11Windows.h"
#include "platform/units/Unit.h"
#include "units/Lv2Load.h"
#include "units/ParameterWatch.h"

namespace tb::test {

// Runs the window's idle timer until `done`; false when it is not done in 10 s.
inline bool idleUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        QTest::qWait(10);
    }
    return done();
}

inline QImage picture(QWidget& window) { return window.screen()->grabWindow(window.winId()).toImage(); }

// The libraries a process has loaded.
inline std::string mappedLibraries(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    return std::string(std::istreambuf_iterator<char>(maps), {});
}

// The processes `parent` started.
inline std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) children.push_back(child);
    }
    return children;
}

// The LV2 plug-in `uri` loaded in a helper: the strip's, or one of its own.
inline std::shared_ptr<platform::Unit> loadIsolated(const char* uri,
                                                    const std::shared_ptr<platform::isolated::SharedHelper>& strip) {
    for (const platform::Component& c : lv2Provider().components()) {
        if (c.identifier != uri) continue;
        std::promise<std::shared_ptr<platform::Unit>> done;
        lv2Provider().instantiate(c, platform::Hosting{true, strip}, [&](std::shared_ptr<platform::Unit> unit, auto error) {
            EXPECT_FALSE(error) << error->description;
            done.set_value(std::move(unit));
        });
        return done.get_future().get();
    }
    ADD_FAILURE() << "no plug-in " << uri;
    return nullptr;
}

// Drags at points all over the interface's window, a row at a time, until one of the
// unit's parameters moves; false when none does.
inline bool dragUntilMoved(platform::Unit& unit, uint64_t widget) {
    ParameterWatch watch(unit);
    int width = 0, height = 0;
    if (!x11::size(widget, width, height)) return false;
    for (int y = 10; y < height; y += 16) {
        for (int x = 10; x < width; x += 16) x11::dragAt(widget, x, y, -40);
        for (int i = 0; i < 10; ++i) {
            QTest::qWait(10);
            if (watch.moved()) return true;
        }
    }
    return false;
}

}  // namespace tb::test
