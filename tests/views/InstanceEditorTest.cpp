// Interfaces that need the plug-in's instance (Calf's "-req" ones): shown by a GTK
// thread of the process that holds the plug-in, which is the helper, never the
// program; where that cannot be, the plain interface or the generic view.
#include <gtest/gtest.h>
#include <lv2/ui/ui.h>

#include <QTest>
#include <functional>
#include <cmath>
#include <thread>

#include "InterfaceChecks.h"
#include "X11Windows.h"
#include "platform/units/isolated/Helper.h"
#include "platform/units/isolated/IsolatedUnit.h"
#include "platform/units/lv2/Lv2UiProcess.h"
#include "platform/units/lv2/Lv2UiThread.h"
#include "support/AllocationCounter.h"
#include "units/Lv2Load.h"
#include "units/UnitSetup.h"
#include "units/builtin/BuiltinFixture.h"
#include "views/EditorWindow.h"

namespace tb::views {
namespace {

using namespace tb::platform;

constexpr const char* vinyl = "http://calf.sourceforge.net/plugins/Vinyl";  // its only interface needs it
constexpr const char* scope = "http://lv2plug.in/plugins/eg-scope#Stereo";   // plain GTK 2, and a GTK 3 one that needs it
constexpr const char* vinylInterface = "http://calf.sourceforge.net/plugins/gui/gtk2-gui-req";





std::shared_ptr<EditorView> requestEditor(Unit& unit) {
    std::shared_ptr<EditorView> view;
    unit.requestEditor([&](std::shared_ptr<EditorView> v) { view = std::move(v); });
    return view;
}

// An editor window showing the unit's own interface, once it has shown.
std::unique_ptr<EditorWindow> openWindow(const std::shared_ptr<Unit>& unit, const std::shared_ptr<EditorView>& view) {
    auto window = std::make_unique<EditorWindow>(unit, view, "editor");
    window->bringToFront();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_NE(window->embeddedEditor(), nullptr) << "fell back to the generic view";
    if (!window->embeddedEditor()) return window;
    EXPECT_TRUE(test::idleUntil([&] { return window->embeddedEditor()->width() > 0; })) << "the interface never showed";
    return window;
}

// Isolated by strip, or by plug-in.
void showInHelper(bool byStrip) {
    SCOPED_TRACE(byStrip ? "by strip" : "by plug-in");
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    auto unit = test::loadIsolated(vinyl, byStrip ? std::make_shared<isolated::SharedHelper>() : nullptr);
    ASSERT_TRUE(unit);
    auto isolatedUnit = std::dynamic_pointer_cast<isolated::IsolatedUnit>(unit);
    ASSERT_TRUE(isolatedUnit);
    const pid_t helper = isolatedUnit->helperPid();
    auto view = requestEditor(*unit);
    ASSERT_TRUE(std::dynamic_pointer_cast<EmbeddableEditor>(view));
    auto window = openWindow(unit, view);
    ASSERT_NE(window->embeddedEditor(), nullptr);
    auto* editor = window->embeddedEditor();
    EXPECT_TRUE(test::x11::isInside(editor->widget(), window->winId()));

    // Its process is the helper: no process of its own, GTK there and not here.
    EXPECT_TRUE(test::childrenOf(helper).empty()) << "the interface got a process of its own";
    EXPECT_NE(test::mappedLibraries(helper).find("libgtk-x11-2.0"), std::string::npos);
    EXPECT_EQ(test::mappedLibraries(getpid()).find("libgtk"), std::string::npos) << "GTK came into the program";

    // A value moved elsewhere is drawn by the interface.
    const std::vector<Parameter> parameters = unit->parameters();
    auto speed = std::find_if(parameters.begin(), parameters.end(), [](const Parameter& p) { return p.name == "Speed"; });
    ASSERT_NE(speed, parameters.end());
    QTest::qWait(300);
    const QImage before = test::picture(*window);
    unit->setParameter(speed->id, speed->maximum);
    EXPECT_TRUE(test::idleUntil([&] { return test::picture(*window) != before; })) << "the interface did not draw the new value";

    // A control dragged in it reaches the plug-in.
    EXPECT_TRUE(test::dragUntilMoved(*unit, editor->widget())) << "no control of the interface wrote a value";

    // Closed, it is freed in the helper, which plays on; opened again, it shows anew.
    view.reset();
    window.reset();  // the interface goes first, then its window
    EXPECT_EQ(::kill(helper, 0), 0) << "closing the interface ended the helper";
    view = requestEditor(*unit);
    window = openWindow(unit, view);
    ASSERT_NE(window->embeddedEditor(), nullptr);
    EXPECT_TRUE(test::x11::isInside(window->embeddedEditor()->widget(), window->winId()));
    EXPECT_TRUE(test::childrenOf(helper).empty());
}

TEST(InstanceInterfaces, ShowInTheHelperFollowValuesAndReopen) {
    showInHelper(true);
    showInHelper(false);
}

// Where it cannot be shown beside the plug-in, the plain interface in a process of its
// own where there is one, else the generic view, and a line says why.
TEST(InstanceInterfaces, FallBackWhereTheyCannotBeShown) {
    auto strip = std::make_shared<isolated::SharedHelper>();
    auto vinylInStrip = test::loadIsolated(vinyl, strip);
    ASSERT_TRUE(vinylInStrip);
    auto gtk2 = requestEditor(*vinylInStrip);  // GTK 2 comes into the strip's helper
    auto gtk2Window = openWindow(vinylInStrip, gtk2);
    const pid_t helper = std::dynamic_pointer_cast<isolated::IsolatedUnit>(vinylInStrip)->helperPid();

    struct Case {
        const char* name;
        std::function<std::shared_ptr<Unit>()> load;
        bool plain;  // the plain interface, else the generic view
    };
    const Case cases[] = {
        {"in-process mode, no plain interface", [] { return test::loadLv2(vinyl, true); }, false},
        {"in-process mode, a plain interface", [] { return test::loadLv2(scope, true); }, true},
        {"GTK 2 in the helper already", [&] { return test::loadIsolated(scope, strip); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto unit = c.load();
        ASSERT_TRUE(unit);
        testing::internal::CaptureStderr();
        auto view = requestEditor(*unit);
        const std::string said = testing::internal::GetCapturedStderr();
        if (!std::dynamic_pointer_cast<isolated::IsolatedUnit>(unit)) {
            EXPECT_NE(said.find("needs the plug-in itself is not shown"), std::string::npos) << said;
        }
        if (!c.plain) {
            EXPECT_EQ(view, nullptr);
            continue;
        }
        auto window = openWindow(unit, view);
        ASSERT_NE(window->embeddedEditor(), nullptr);
        if (auto local = std::dynamic_pointer_cast<lv2::Lv2ProcessEditor>(view)) {
            EXPECT_EQ(local->ui().typeUri, LV2_UI__GtkUI);
            EXPECT_NE(local->pid(), getpid());
        } else {
            EXPECT_EQ(test::childrenOf(helper).size(), 1u) << "the plain interface is not in a process of its own";
        }
    }
    EXPECT_EQ(test::mappedLibraries(getpid()).find("libgtk"), std::string::npos) << "GTK came into the program";
    EXPECT_EQ(test::mappedLibraries(helper).find("libgtk-3"), std::string::npos) << "two toolkits in the helper";
}

// Last: it brings GTK into this process, as the helper does. The render thread makes
// no heap call while the interface runs and draws, and a new instance (the rate
// changed) is shown anew by an interface given it.
TEST(InstanceInterfaces, RenderingStaysFreeOfTheInterface) {
    lv2::allowToolkitHere();
    auto unit = test::loadLv2(vinyl, true);
    ASSERT_TRUE(unit);
    test::prepareUnit(*unit);
    auto view = requestEditor(*unit);
    auto editor = std::dynamic_pointer_cast<lv2::Lv2ProcessEditor>(view);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->ui().uri, vinylInterface);
    auto window = openWindow(unit, view);
    ASSERT_EQ(window->embeddedEditor(), editor.get());
    EXPECT_EQ(editor->pid(), getpid());
    EXPECT_GE(test::AllocationCounter::threadsNamed("interfaces"), 1);

    test::TestInput input;
    input.signal = [](int, int64_t frame) { return 0.5f * std::sin(float(frame) * 0.03f); };
    input.attach(*unit);
    std::atomic<bool> rendering{true};
    std::promise<std::pair<uint64_t, std::string>> counted;
    std::thread render([&] {
        test::Stereo out(256);
        BufferListStorage<2> list;
        RenderFlags flags = 0;
        TimeStamp time;
        time.flags = 1;
        auto block = [&] {
            for (int c = 0; c < 2; ++c) list.buffers[c] = {1, 256 * 4, out.channel(c).data()};
            unit->render(&flags, time, 0, 256, list.list);
            time.sampleTime += 256;
        };
        block();  // Calf's first block allocates, interface or not
        test::AllocationCounter counter(test::AllocationCounter::thisThread());
        while (rendering.load()) {
            block();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const uint64_t calls = counter.count();
        counted.set_value({calls, calls ? counter.report() : std::string()});
    });
    // Meanwhile the interface is shown values and redraws.
    const std::vector<Parameter> parameters = unit->parameters();
    for (int i = 0; i < 40; ++i) {
        for (const Parameter& p : parameters)
            if (p.name == "Speed" || p.name == "Aging")
                unit->setParameter(p.id, p.minimum + (p.maximum - p.minimum) * float(i % 4) / 4);
        QTest::qWait(25);
    }
    rendering.store(false);
    render.join();
    auto [calls, report] = counted.get_future().get();
    EXPECT_EQ(calls, 0u) << report;

    // The instance replaced under it, the interface lets the old one go and shows anew.
    unit->uninitialize();
    test::prepareUnit(*unit, 44100);
    EXPECT_TRUE(test::idleUntil([&] { return editor->widget() != 0; })) << "the interface did not come back";
    EXPECT_TRUE(window->isVisible());
}

}  // namespace
}  // namespace tb::views
