// An isolated plug-in's own X11 interface (x42's compressor), created by its helper
// process inside the host's editor window, on a private X server.
#include <gtest/gtest.h>
#include <signal.h>

#include <QTest>

#include "isolation/IsolationFixture.h"
#include "units/ParameterWatch.h"
#include "views/EditorWindow.h"
#include "views/X11Windows.h"

namespace tb::views {
namespace {

using namespace tb::platform;

TEST(IsolatedEditor, TheHelpersInterfaceLivesInTheHostsWindowAndWritesValues) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    test::Loaded loaded = test::loadPlugin("http://gareus.org/oss/lv2/darc#stereo", true);
    ASSERT_TRUE(loaded.unit) << "x42-plugins is not installed";
    auto unit = std::dynamic_pointer_cast<isolated::IsolatedUnit>(loaded.unit);
    ASSERT_TRUE(unit);
    std::shared_ptr<EditorView> view;
    unit->requestEditor([&](std::shared_ptr<EditorView> v) { view = std::move(v); });
    ASSERT_TRUE(std::dynamic_pointer_cast<EmbeddableEditor>(view));

    EditorWindow window(unit, view, "x42-comp");
    window.bringToFront();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EmbeddableEditor* editor = window.embeddedEditor();
    ASSERT_NE(editor, nullptr) << "fell back to the generic view";
    EXPECT_EQ(window.ownEditor(), nullptr) << "not an interface of this process";
    EXPECT_EQ(window.genericEditor(), nullptr);
    ASSERT_NE(editor->widget(), 0u);
    EXPECT_GT(editor->width(), 0);
    EXPECT_TRUE(test::x11::isInside(editor->widget(), window.winId()));

    // Turning the wheel over the interface changes a control in the helper, which
    // the host sees.
    test::ParameterWatch watch(*unit);
    int width = 0, height = 0;
    ASSERT_TRUE(test::x11::size(editor->widget(), width, height));
    bool changed = false;
    for (int y = 8; y < height && !changed; y += 12) {
        for (int x = 8; x < width; x += 12) test::x11::scrollAt(editor->widget(), x, y);
        QTest::qWait(10);
        EXPECT_TRUE(editor->idle());
        changed = watch.moved();
    }
    EXPECT_TRUE(changed) << "no control of the interface wrote a value";

    // A helper that dies takes its interface with it; the window stops idling it.
    ::kill(unit->helperPid(), SIGKILL);
    bool open = true;
    for (int i = 0; i < 100 && open; ++i) {
        QTest::qWait(20);
        open = editor->idle();
    }
    EXPECT_FALSE(open);
}

}  // namespace
}  // namespace tb::views
