// Plug-in interfaces of other toolkits (abGate's GTK 2 and Qt 5 ones, the LV2
// examples' GTK 2 scope), each shown in a process of its own inside the editor window,
// on a private X server.
#include <gtest/gtest.h>
#include <lv2/ui/ui.h>
#include <signal.h>

#include <QTest>
#include <functional>

#include "InterfaceChecks.h"
#include "X11Windows.h"
#include "platform/units/isolated/Helper.h"
#include "platform/units/isolated/IsolatedUnit.h"
#include "platform/units/lv2/Lv2UiProcess.h"
#include "units/Lv2Load.h"
#include "units/UnitSetup.h"
#include "units/builtin/BuiltinFixture.h"
#include "views/EditorWindow.h"

namespace tb::views {
namespace {

using namespace tb::platform;
using test::childrenOf;
using test::idleUntil;
using test::mappedLibraries;
using test::picture;
using lv2::Lv2ProcessEditor;

constexpr const char* gate = "http://hippie.lt/lv2/gate";
constexpr const char* scope = "http://lv2plug.in/plugins/eg-scope#Stereo";


uint32_t portNamed(const lv2::PluginInfo& info, const std::string& symbol) {
    for (const auto& p : info.ports)
        if (p.symbol == symbol) return p.index;
    ADD_FAILURE() << "no port " << symbol;
    return 0;
}




// Which toolkits' interfaces are shown, in order, while it lives.
struct Toolkits {
    explicit Toolkits(const char* names) { setenv("TONEBENCH_UI_TOOLKITS", names, 1); }
    ~Toolkits() { unsetenv("TONEBENCH_UI_TOOLKITS"); }
};

struct Case {
    const char* uri;
    const char* toolkits;  // as TONEBENCH_UI_TOOLKITS names them
    const char* type;
    const char* library;  // the toolkit's, as its process maps it
};

// A plug-in in this process, with its own interface open in an editor window.
struct OwnInterface : ::testing::TestWithParam<Case> {
    void SetUp() override { open(GetParam()); }
    void open(const Case& c) {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        unit = test::loadLv2(c.uri, true);
        ASSERT_TRUE(unit);
        test::prepareUnit(*unit);
        input.signal = [](int, int64_t frame) { return 0.8f * std::sin(float(frame) * 0.05f); };
        input.attach(*unit);
        std::shared_ptr<EditorView> view;
        {
            Toolkits chosen(c.toolkits);
            unit->requestEditor([&](std::shared_ptr<EditorView> v) { view = std::move(v); });
        }
        editor = std::dynamic_pointer_cast<Lv2ProcessEditor>(view);
        ASSERT_TRUE(editor) << "the interface is not shown by a process of its own";
        EXPECT_EQ(editor->ui().typeUri, c.type);
        window = std::make_unique<EditorWindow>(unit, editor, "editor");
        window->bringToFront();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_EQ(window->embeddedEditor(), editor.get()) << "fell back to the generic view";
        ASSERT_TRUE(idleUntil([&] { return editor->widget() != 0; })) << "the interface never showed";
    }

    std::shared_ptr<lv2::Lv2Unit> unit;
    test::TestInput input;
    std::shared_ptr<Lv2ProcessEditor> editor;
    std::unique_ptr<EditorWindow> window;
};

const Case gtk2Gate{gate, "gtk2,qt5", LV2_UI__GtkUI, "libgtk-x11-2.0"};
const Case qt5Gate{gate, "qt5,gtk2", LV2_UI__Qt5UI, "libQt5Widgets"};

// The toolkit a case wants first.
std::string firstToolkit(const Case& c) {
    const std::string list = c.toolkits;
    return list.substr(0, list.find(','));
}

INSTANTIATE_TEST_SUITE_P(Toolkits, OwnInterface, ::testing::Values(gtk2Gate, qt5Gate),
                         [](const auto& info) { return firstToolkit(info.param); });

// With none of its toolkits wanted, the plug-in gets the generic view.
TEST(ToolkitInterfaces, NoneWantedLeavesTheGenericView) {
    auto unit = test::loadLv2(gate, true);
    ASSERT_TRUE(unit);
    for (const char* toolkits : {"", "gtk3"}) {
        Toolkits chosen(toolkits);
        std::shared_ptr<EditorView> view = std::make_shared<EditorView>();
        unit->requestEditor([&](std::shared_ptr<EditorView> v) { view = std::move(v); });
        EXPECT_EQ(view, nullptr) << "with TONEBENCH_UI_TOOLKITS=" << toolkits;
    }
}

TEST_P(OwnInterface, OpensEmbeddedAndFollowsValuesBothWays) {
    EXPECT_EQ(window->genericEditor(), nullptr);
    EXPECT_TRUE(test::x11::isInside(editor->widget(), window->winId()));
    EXPECT_GT(editor->width(), 0);
    EXPECT_EQ(window->width(), editor->width()) << "the window did not take the interface's size";
    EXPECT_EQ(mappedLibraries(getpid()).find("libgtk"), std::string::npos) << "GTK came into the host";
    EXPECT_EQ(mappedLibraries(getpid()).find("libQt5"), std::string::npos) << "Qt 5 came into the host";
    EXPECT_NE(mappedLibraries(editor->pid()).find(GetParam().library), std::string::npos);

    // A value moved elsewhere (the generic view, automation) is drawn by the interface;
    // only the player's moves in it count as edits of the session.
    int edits = 0;
    editor->onEdited = [&] { ++edits; };
    const uint32_t threshold = portNamed(unit->info(), "threshold");
    ASSERT_TRUE(idleUntil([&] { return editor->shownValue(threshold) == unit->controlValue(threshold); }));
    QTest::qWait(300);
    const QImage before = picture(*window);
    unit->setParameter(threshold, -10);
    ASSERT_TRUE(idleUntil([&] { return editor->shownValue(threshold) == -10.f; }));
    bool redrawn = idleUntil([&] { return picture(*window) != before; });
    EXPECT_TRUE(redrawn) << "the interface did not draw the new value";
    EXPECT_EQ(edits, 0) << "values shown counted as the player's";
    QDir dir(QStringLiteral(TONEBENCH_SCREENSHOTS));
    dir.mkpath(".");
    picture(*window).save(dir.filePath(QString::fromStdString(firstToolkit(GetParam()) + "-editor.png")));

    // A control dragged in the interface reaches the plug-in.
    EXPECT_TRUE(test::dragUntilMoved(*unit, editor->widget())) << "no control of the interface wrote a value";
    EXPECT_TRUE(idleUntil([&] { return edits > 0; })) << "the player's move was not told as an edit";
    test::renderFor(*unit, 512, 256, &input);
}

TEST_P(OwnInterface, AProcessThatDiesClosesOnlyTheEditor) {
    const pid_t first = editor->pid();
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    EXPECT_TRUE(idleUntil([&] { return !window->isVisible(); })) << "the editor stayed open";

    // The plug-in goes on playing and taking values.
    const uint32_t threshold = portNamed(unit->info(), "threshold");
    unit->setParameter(threshold, -30);
    test::renderFor(*unit, 1024, 256, &input);
    EXPECT_EQ(unit->controlValue(threshold), -30.f);

    // Opened again, the editor shows the interface in a new process, with the value.
    window->bringToFront();
    ASSERT_TRUE(idleUntil([&] { return editor->widget() != 0 && editor->shownValue(threshold) == -30.f; }));
    EXPECT_NE(editor->pid(), first);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(test::x11::isInside(editor->widget(), window->winId()));
}

// An interface that never shows is taken for hung: its process is ended and its
// editor closed, and the plug-in plays on.
TEST(ToolkitInterfaces, OneThatNeverShowsIsEnded) {
    auto unit = test::loadLv2(gate, true);
    ASSERT_TRUE(unit);
    test::prepareUnit(*unit);
    std::shared_ptr<EditorView> view;
    setenv("TONEBENCH_INTERFACE_HOST", TONEBENCH_SILENT_INTERFACE, 1);
    {
        Toolkits chosen("gtk2");
        unit->requestEditor([&](std::shared_ptr<EditorView> v) { view = std::move(v); });
    }
    unsetenv("TONEBENCH_INTERFACE_HOST");
    auto editor = std::dynamic_pointer_cast<Lv2ProcessEditor>(view);
    ASSERT_TRUE(editor);
    EditorWindow window(unit, editor, "editor");
    window.bringToFront();
    ASSERT_EQ(window.embeddedEditor(), editor.get()) << "a slow interface is not given its time";
    const pid_t pid = editor->pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(editor->widget(), 0u);
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(idleUntil([&] { return !window.isVisible(); })) << "the editor waits for ever";
    EXPECT_NE(::kill(pid, 0), 0) << "the hung interface was left running";
    test::renderFor(*unit, 1024);
}

struct GtkScope : OwnInterface {
    void SetUp() override { open({scope, "gtk2", LV2_UI__GtkUI, "libgtk-x11-2.0"}); }
};

// The scope's interface asks for audio through the plug-in's atom input, and the
// plug-in sends it through its atom output: URIDs mapped in either process agree.
TEST_F(GtkScope, AtomMessagesGoBothWays) {
    bool delivered = idleUntil([&] {
        test::renderFor(*unit, 1024, 256, &input);
        return editor->deliveredEvents() > 4;
    });
    EXPECT_TRUE(delivered) << "the scope never asked for audio, or never got it";
    EXPECT_GT(editor->pid(), 0) << "the interface did not take what it was sent";
}

// Two plug-ins of one strip in one helper, their interfaces of two toolkits, each in
// a process of its own: the toolkits never meet, nor come into the helper, where the
// strip renders.
TEST(ToolkitInterfaces, TwoToolkitsOnAStripEachHaveAProcess) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    Toolkits chosen("qt5,gtk2");  // abGate's Qt 5 interface, the scope's GTK 2 one
    auto strip = std::make_shared<isolated::SharedHelper>();
    std::vector<std::shared_ptr<Unit>> units;
    for (const char* uri : {gate, scope}) units.push_back(test::loadIsolated(uri, strip));
    ASSERT_EQ(units.size(), 2u);
    ASSERT_TRUE(units[0] && units[1]);
    auto first = std::dynamic_pointer_cast<isolated::IsolatedUnit>(units[0]);
    auto second = std::dynamic_pointer_cast<isolated::IsolatedUnit>(units[1]);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->helperPid(), second->helperPid()) << "not one strip's helper";

    std::vector<std::unique_ptr<EditorWindow>> windows;
    for (auto& unit : units) {
        std::shared_ptr<EditorView> view;
        unit->requestEditor([&](std::shared_ptr<EditorView> v) { view = std::move(v); });
        ASSERT_TRUE(std::dynamic_pointer_cast<EmbeddableEditor>(view));
        windows.push_back(std::make_unique<EditorWindow>(unit, view, "editor"));
        windows.back()->bringToFront();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(windows.back().get()));
        ASSERT_NE(windows.back()->embeddedEditor(), nullptr) << "fell back to the generic view";
    }
    ASSERT_TRUE(idleUntil([&] {
        return windows[0]->embeddedEditor()->width() > 0 && windows[1]->embeddedEditor()->width() > 0;
    })) << "an interface never showed";

    std::vector<pid_t> interfaces = childrenOf(first->helperPid());
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_NE(interfaces[0], interfaces[1]);
    int gtk = 0, qt = 0;
    for (pid_t pid : interfaces) {
        const std::string libraries = mappedLibraries(pid);
        const bool hasGtk = libraries.find("libgtk") != std::string::npos;
        const bool hasQt = libraries.find("libQt5") != std::string::npos;
        EXPECT_NE(hasGtk, hasQt) << "two toolkits in one process";
        gtk += hasGtk;
        qt += hasQt;
    }
    EXPECT_EQ(gtk, 1);
    EXPECT_EQ(qt, 1);
    const std::string helper = mappedLibraries(first->helperPid());
    EXPECT_EQ(helper.find("libgtk"), std::string::npos) << "GTK came into the helper";
    EXPECT_EQ(helper.find("libQt5"), std::string::npos) << "Qt 5 came into the helper";
    for (auto& window : windows) EXPECT_TRUE(window->isVisible());

    // One interface's process dying closes its editor alone; the helper plays on.
    ::kill(interfaces[0], SIGKILL);
    ASSERT_TRUE(idleUntil([&] { return windows[0]->isVisible() != windows[1]->isVisible(); }));
    EXPECT_EQ(::kill(first->helperPid(), 0), 0) << "the helper went with the interface";
    test::prepareUnit(*units[0]);
    test::TestInput input;
    input.signal = [](int, int64_t frame) { return 0.5f * std::sin(float(frame) * 0.01f); };
    input.attach(*units[0]);
    test::renderFor(*units[0], 2048, 256, &input);
}

}  // namespace
}  // namespace tb::views
