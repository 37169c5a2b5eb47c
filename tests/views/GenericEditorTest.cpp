/*
 * Checks the generic parameter view and the window that falls back to it. The GenericEditor tests
 * build a unit, put an editor on it and drive one side: a slider or spin box moved must show in
 * the unit and in its partner control, while a value set on the unit is read back after
 * updateValues(). The EditorWindow tests first ask the unit for its own view, then hand the
 * answer, null or not, to the window and see which editor it chose.
 */
#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QLabel>
#include <QSlider>
#include <QTest>

#include "Screenshots.h"
#include "units/Lv2Load.h"
#include "units/builtin/BuiltinFixture.h"
#include "platform/units/lv2/Lv2Ui.h"
#include "views/EditorWindow.h"
#include "views/GenericEditor.h"

namespace tb::views {
namespace {

using namespace tb::platform;

// The array reference takes only literals of four characters plus the closing null, so a subtype
// of another length does not compile.
std::shared_ptr<Unit> builtinUnit(const char (&subtype)[5]) {
    return test::instantiateBuiltin(fourcc(subtype));
}

TEST(GenericEditor, ShowsEveryParameterWithRangeAndValue) {
    auto unit = builtinUnit("gan1");  // Gain -60..24 dB, Pan -100..100 %, Width 0..200 %
    ASSERT_TRUE(unit);
    GenericEditor editor(unit);
    ASSERT_EQ(editor.count(), unit->parameters().size());
    QDoubleSpinBox* gain = editor.spinBox(0);
    EXPECT_EQ(gain->minimum(), -60);
    EXPECT_EQ(gain->maximum(), 24);
    EXPECT_EQ(gain->suffix(), " dB");
    EXPECT_EQ(gain->value(), 0);
    // Slider positions are shares of the parameter's range: 100 in 0..200 is one half, so half of
    // sliderSteps.
    EXPECT_EQ(editor.slider(2)->value(), GenericEditor::sliderSteps / 2);  // width 100 of 200
    EXPECT_EQ(editor.findChildren<QLabel*>().size(), 4 * editor.count());  // name, low, high, controller
}

TEST(GenericEditor, MovingAControlChangesTheUnitAtOnce) {
    auto unit = builtinUnit("gan1");
    GenericEditor editor(unit);
    editor.slider(0)->setValue(0);  // as a drag does, one step at a time
    EXPECT_FLOAT_EQ(unit->parameter(0), -60);
    EXPECT_DOUBLE_EQ(editor.spinBox(0)->value(), -60);
    editor.slider(0)->setValue(GenericEditor::sliderSteps);
    EXPECT_FLOAT_EQ(unit->parameter(0), 24);
    editor.spinBox(1)->setValue(-50);
    EXPECT_FLOAT_EQ(unit->parameter(1), -50);
    // Pan runs from -100 to 100, so -50 lies 50 of 200 above the minimum, a quarter of the steps.
    EXPECT_EQ(editor.slider(1)->value(), GenericEditor::sliderSteps / 4);
}

TEST(GenericEditor, FollowsChangesMadeElsewhere) {
    auto unit = builtinUnit("flt1");
    GenericEditor editor(unit);
    // A copy, so the id and range stay valid whatever parameters() returns.
    const Parameter first = unit->parameters().front();
    unit->setParameter(first.id, first.maximum);
    editor.updateValues();
    EXPECT_EQ(editor.slider(0)->value(), GenericEditor::sliderSteps);
    EXPECT_DOUBLE_EQ(editor.spinBox(0)->value(), first.maximum);
}

// The editor does not keep its unit alive, and its controls go on working (under
// AddressSanitizer, a touch of the freed unit fails the test).
TEST(GenericEditor, OutlivesItsUnitQuietly) {
    auto unit = builtinUnit("gan1");
    GenericEditor editor(unit);
    // Watches the unit without owning it; a shared_ptr here would keep it alive and spoil the
    // check after the reset.
    std::weak_ptr<Unit> gone = unit;
    unit.reset();
    EXPECT_TRUE(gone.expired()) << "the editor holds on to its unit";
    editor.slider(0)->setValue(GenericEditor::sliderSteps);
    EXPECT_DOUBLE_EQ(editor.spinBox(0)->value(), 24);
    // With the unit gone, the slider's top step still has to give the spin box 24, the gain's
    // maximum.
    editor.updateValues();  // nothing to read: the controls keep their values
    EXPECT_EQ(editor.slider(0)->value(), GenericEditor::sliderSteps);
    EXPECT_DOUBLE_EQ(editor.spinBox(0)->value(), 24);
}

TEST(EditorWindow, UnitsWithoutAnEditorGetTheGenericView) {
    auto unit = builtinUnit("dly1");
    std::shared_ptr<EditorView> own;
    unit->requestEditor([&](std::shared_ptr<EditorView> view) { own = std::move(view); });
    EXPECT_EQ(own, nullptr);
    EditorWindow window(unit, own, "Delay");
    EXPECT_EQ(window.windowTitle(), "Delay");
    EXPECT_EQ(window.size(), QSize(480, 360));
    ASSERT_NE(window.genericEditor(), nullptr);
    EXPECT_EQ(window.ownEditor(), nullptr);
    EXPECT_EQ(window.genericEditor()->count(), unit->parameters().size());
    window.bringToFront();
    EXPECT_TRUE(window.isVisible());
    window.close();  // closing only hides it
    EXPECT_FALSE(window.isVisible());
    window.bringToFront();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(test::saveScreenshot(window, "generic-editor.png"));
}

TEST(EditorWindow, LV2PlugInsGetTheGenericViewWhereTheirOwnCannotBeShown) {
    // x42's compressor has an X11 interface, but this display is not an X server.
    auto compressor = test::loadLv2("http://gareus.org/oss/lv2/darc#stereo");
    ASSERT_TRUE(compressor);
    std::shared_ptr<EditorView> own;
    compressor->requestEditor([&](std::shared_ptr<EditorView> view) { own = std::move(view); });
    // The plug-in does offer a view of its own, so the generic one below is the window's choice
    // and not the result of a null answer.
    ASSERT_TRUE(std::dynamic_pointer_cast<lv2::Lv2Editor>(own));
    EditorWindow window(compressor, own, "x42-comp");
    EXPECT_EQ(window.ownEditor(), nullptr);
    ASSERT_NE(window.genericEditor(), nullptr);
    EXPECT_EQ(window.size(), QSize(480, 360));

    // mda's delay has no interface of its own.
    auto delay = test::loadLv2("http://drobilla.net/plugins/mda/Delay");
    ASSERT_TRUE(delay);
    own = nullptr;
    // Tells a null answer from no answer at all, since both leave own null. The check follows the
    // call directly, so the callback must have run before requestEditor returns.
    bool answered = false;
    delay->requestEditor([&](std::shared_ptr<EditorView> view) {
        answered = true;
        own = std::move(view);
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(own, nullptr);
}

}  // namespace
}  // namespace tb::views
