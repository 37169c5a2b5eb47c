// An LV2 plug-in's own X11 interface (x42's compressor) embedded in its editor window
// on a private X server, with control values going both ways.
#include <gtest/gtest.h>

#include <QTest>
#include <QWindow>
#include <cmath>

#include "platform/units/lv2/Lv2Ui.h"
#include "platform/units/lv2/Lv2Unit.h"
#include "Screenshots.h"
#include "X11Windows.h"
#include "units/Lv2Load.h"
#include "units/builtin/BuiltinFixture.h"
#include "views/EditorWindow.h"

namespace tb::views {
namespace {

using namespace tb::platform;
using lv2::Lv2Editor;

constexpr const char* compressor = "http://gareus.org/oss/lv2/darc#stereo";
constexpr const char* scope = "http://gareus.org/oss/lv2/sisco#Stereo";

std::shared_ptr<Lv2Editor> editorOf(Unit& unit) {
    std::shared_ptr<EditorView> view;
    unit.requestEditor([&](std::shared_ptr<EditorView> v) { view = std::move(v); });
    return std::dynamic_pointer_cast<Lv2Editor>(view);
}

uint32_t portNamed(const lv2::PluginInfo& info, const std::string& symbol) {
    for (const auto& p : info.ports)
        if (p.symbol == symbol) return p.index;
    ADD_FAILURE() << "no port " << symbol;
    return 0;
}

// A plug-in running with its own interface open in an editor window.
struct EmbeddedInterface : ::testing::Test {
    void open(const std::string& uri) {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        unit = test::loadLv2(uri);
        ASSERT_TRUE(unit) << "x42-plugins is not installed";
        test::prepareUnit(*unit);
        input.signal = [](int, int64_t frame) { return 0.8f * std::sin(frame * 0.05f); };
        input.attach(*unit);
        auto editor = editorOf(*unit);
        ASSERT_TRUE(editor);
        window = std::make_unique<EditorWindow>(unit, editor, "x42-comp");
        window->bringToFront();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    // Lets the interface run for a while, as the window's timer does.
    void idle(int times = 3) {
        for (int i = 0; i < times; ++i) {
            QTest::qWait(10);
            window->ownEditor()->idle();
        }
    }

    std::shared_ptr<lv2::Lv2Unit> unit;
    test::TestInput input;
    std::unique_ptr<EditorWindow> window;
};

struct Compressor : EmbeddedInterface {
    void SetUp() override { open(compressor); }
};

TEST_F(Compressor, ItsOwnInterfaceIsEmbedded) {
    Lv2Editor* editor = window->ownEditor();
    ASSERT_NE(editor, nullptr) << "fell back to the generic view";
    EXPECT_EQ(window->genericEditor(), nullptr);
    EXPECT_EQ(editor->ui().typeUri, LV2_UI__X11UI);
    ASSERT_NE(editor->widget(), 0u);
    EXPECT_GT(editor->width(), 0);

    // The interface's window lives inside the editor window's own X11 window.
    EXPECT_TRUE(test::x11::isInside(editor->widget(), window->winId()));
    idle(10);
    QPixmap picture = window->screen()->grabWindow(window->winId());
    EXPECT_TRUE(picture.save(QDir(QStringLiteral(TONEBENCH_SCREENSHOTS)).filePath("lv2-editor.png")));
}

TEST_F(Compressor, ValuesThePluginChangesReachTheInterface) {
    Lv2Editor* editor = window->ownEditor();
    ASSERT_NE(editor, nullptr);
    uint32_t rms = portNamed(unit->info(), "rms");
    uint32_t threshold = portNamed(unit->info(), "threshold");
    idle();
    EXPECT_EQ(editor->shownValue(threshold), unit->controlValue(threshold));
    float before = unit->controlValue(rms);
    test::renderFor(*unit, 48000, 256, &input);
    float after = unit->controlValue(rms);
    ASSERT_NE(after, before) << "the plug-in reported no level";
    idle(1);
    EXPECT_EQ(editor->shownValue(rms), after);

    // Another editor's change of an input shows too.
    unit->setParameter(threshold, -20);
    idle(1);
    EXPECT_EQ(editor->shownValue(threshold), -20.f);
}

// Turns the mouse wheel over the interface, a row at a time, until one of its
// controls writes a value.
bool scrollUntilWritten(EmbeddedInterface& t, const std::function<bool()>& written) {
    uint64_t ui = t.window->ownEditor()->widget();
    int width = 0, height = 0;
    if (!test::x11::size(ui, width, height)) return false;
    for (int y = 8; y < height; y += 12) {
        for (int x = 8; x < width; x += 12) test::x11::scrollAt(ui, x, y);
        t.idle(1);
        if (written()) return true;
    }
    return false;
}

TEST_F(Compressor, ValuesTheInterfaceWritesReachThePlugin) {
    Lv2Editor* editor = window->ownEditor();
    ASSERT_NE(editor, nullptr);
    int edits = 0;
    editor->onEdited = [&] { ++edits; };
    idle();
    EXPECT_EQ(edits, 0) << "the values it was shown counted as the player's";
    std::vector<Parameter> parameters = unit->parameters();
    std::vector<float> start;
    for (const Parameter& p : parameters) start.push_back(unit->parameter(p.id));
    size_t changed = parameters.size();
    auto written = [&] {
        for (size_t i = 0; i < parameters.size(); ++i)
            if (unit->parameter(parameters[i].id) != start[i]) changed = i;
        return changed < parameters.size();
    };
    ASSERT_TRUE(scrollUntilWritten(*this, written)) << "no control of the interface wrote a value";
    EXPECT_GT(edits, 0) << "the player's move was not told as an edit";
    uint32_t port = parameters[changed].id;
    // The running plug-in reads it in its next block, and the interface keeps it.
    test::renderFor(*unit, 512, 256, &input);
    EXPECT_EQ(unit->controlValue(port), unit->parameter(port));
    EXPECT_EQ(editor->shownValue(port), unit->parameter(port));
}

TEST_F(Compressor, ClosingTheWindowKeepsTheInterface) {
    ASSERT_NE(window->ownEditor(), nullptr);
    const uint64_t interface = window->ownEditor()->widget();
    // As the window manager's close button does: through the native window.
    window->windowHandle()->close();
    EXPECT_FALSE(window->isVisible());
    window->bringToFront();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(window->ownEditor()->widget(), interface);
    EXPECT_TRUE(test::x11::isInside(interface, window->winId()));
    idle();
}

struct Scope : EmbeddedInterface {
    void SetUp() override { open(scope); }
};

// The scope's interface asks the plug-in for audio through an atom input, and the
// plug-in answers with the audio through its atom output.
TEST_F(Scope, AtomMessagesGoBothWays) {
    Lv2Editor* editor = window->ownEditor();
    ASSERT_NE(editor, nullptr);
    for (int i = 0; i < 20 && editor->deliveredEvents() == 0; ++i) {
        idle(1);
        test::renderFor(*unit, 1024, 256, &input);
    }
    EXPECT_GT(editor->deliveredEvents(), 0u);
}

}  // namespace
}  // namespace tb::views
