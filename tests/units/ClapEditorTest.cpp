// A CLAP plug-in's own X11 interface (a fixture of ours) in the editor window, in
// process and isolated, on a private X server: embedded in the host's window, at the
// size it gives, and resized when it asks from a timer tick.
#include <gtest/gtest.h>

#include <QTest>

#include "platform/units/clap/ClapFormat.h"
#include "units/FileUnits.h"
#include "views/EditorWindow.h"
#include "views/X11Windows.h"

namespace tb::views {
namespace {

using namespace tb::platform;

TEST(ClapEditor, ThePlugInsInterfaceLivesInTheHostsWindowAndIsResizedWhenItAsks) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    formats::FileProvider provider(clap::format(), {std::string(TONEBENCH_CLAP_FIXTURES), std::nullopt});
    const Component* editorFixture = nullptr;
    std::vector<Component> listed = provider.components();
    for (const Component& c : listed)
        if (c.name == "Tonebench Tests: Editor") editorFixture = &c;
    ASSERT_TRUE(editorFixture);
    for (bool isolated : {false, true}) {
        SCOPED_TRACE(isolated ? "isolated" : "in process");
        test::Loaded loaded = test::instantiateNow(provider, *editorFixture, Hosting{isolated, nullptr});
        ASSERT_TRUE(loaded.unit) << (loaded.error ? loaded.error->description : "");
        std::shared_ptr<EditorView> view;
        loaded.unit->requestEditor([&](std::shared_ptr<EditorView> v) { view = std::move(v); });
        ASSERT_TRUE(std::dynamic_pointer_cast<EmbeddableEditor>(view));
        {
            // The window holds the interface alone, so that it goes before the window.
            EditorWindow window(loaded.unit, std::move(view), "Editor");
            window.bringToFront();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            EmbeddableEditor* editor = window.embeddedEditor();
            ASSERT_NE(editor, nullptr) << "fell back to the generic view";
            ASSERT_NE(editor->widget(), 0u);
            EXPECT_TRUE(test::x11::isInside(editor->widget(), window.winId()));
            // It opens at 200 × 120 and asks for 320 × 160 at its first timer tick, which
            // on a busy machine may come before the window shows: only the end is certain.
            QTRY_COMPARE_WITH_TIMEOUT(editor->width(), 320, 5000);
            EXPECT_EQ(editor->height(), 160);
            int width = 0, height = 0;
            ASSERT_TRUE(test::x11::size(editor->widget(), width, height));
            EXPECT_EQ(width, 320);
            EXPECT_EQ(height, 160);
        }
        // Closed, the interface may be opened again.
        loaded.unit->requestEditor([&](std::shared_ptr<EditorView> v) { view = std::move(v); });
        EXPECT_TRUE(std::dynamic_pointer_cast<EmbeddableEditor>(view));
    }
}

}  // namespace
}  // namespace tb::views
