// A generic editor window opened over the rack, on a private X server: what the screen
// shows where the window lies must be the window's own picture. Reading the window's
// own contents is not enough, and some capture tools misread a window that lies wholly
// inside another one, so the test reads the screen itself.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTest>

#include "Screenshots.h"
#include "units/builtin/BuiltinFixture.h"
#include "views/Colors.h"
#include "views/EditorWindow.h"

namespace tb::views {
namespace {

// The share of pixels the two pictures have in common (a blinking text cursor may differ).
double sameShare(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull()) return 0;
    QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    qint64 same = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) same += x.pixel(col, row) == y.pixel(col, row);
    return double(same) / (qint64(x.width()) * x.height());
}

TEST(EditorOnScreen, AGenericEditorOverTheRackReachesTheScreenAtOnce) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    // The rack's window, larger than the editor and under all of it, as in the program.
    QWidget rack;
    rack.setPalette(darkPalette());
    rack.setAutoFillBackground(true);
    rack.resize(760, 577);
    rack.move(QGuiApplication::primaryScreen()->availableGeometry().center() - rack.rect().center());
    rack.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&rack));

    auto unit = test::instantiateBuiltin(test::code("syn1"));
    ASSERT_TRUE(unit);
    EditorWindow window(unit, nullptr, "Synth");
    ASSERT_NE(window.genericEditor(), nullptr);
    window.bringToFront();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(rack.geometry().contains(window.geometry()));

    QImage drawn = window.grab().toImage();
    QImage shown;
    auto onScreen = [&] {
        QRect at = window.geometry();
        shown = QGuiApplication::primaryScreen()
                    ->grabWindow(0, at.x(), at.y(), at.width(), at.height())
                    .toImage();
        return sameShare(shown, drawn) > 0.98;
    };
    EXPECT_TRUE(QTest::qWaitFor(onScreen, 5000)) << "the screen shows " << sameShare(shown, drawn)
                                                 << " of the editor's picture";
    QDir dir(QStringLiteral(TONEBENCH_SCREENSHOTS));
    EXPECT_TRUE(dir.mkpath(".") && shown.save(dir.filePath("editor-on-screen.png")));
}

}  // namespace
}  // namespace tb::views
