#pragma once
// The window of a plug-in's editor: the plug-in's own interface embedded when it has
// one that can be shown here (an LV2 X11 interface on an X11 display), otherwise the
// generic parameter view in a 480 × 360 window. Closing it only hides it.
#include <QWidget>
#include <memory>

#include "platform/units/Unit.h"

class QTimer;

namespace tb::platform::lv2 {
class Lv2Editor;
}

namespace tb::views {

class GenericEditor;

class EditorWindow : public QWidget {
    Q_OBJECT
public:
    // `view` is the unit's own editor, or null.
    EditorWindow(std::shared_ptr<platform::Unit> unit, std::shared_ptr<platform::EditorView> view,
                 const QString& title);
    ~EditorWindow() override;

    // Shows the window in front of the others and gives it the keyboard.
    void bringToFront();

    // The embedded interface, or null when the window shows the generic view.
    platform::lv2::Lv2Editor* ownEditor() const { return own_.get(); }
    GenericEditor* genericEditor() const { return generic_; }

    static constexpr int genericWidth = 480;
    static constexpr int genericHeight = 360;

private:
    bool embed(std::shared_ptr<platform::lv2::Lv2Editor> editor);

    std::shared_ptr<platform::lv2::Lv2Editor> own_;
    QWidget* container_ = nullptr;
    GenericEditor* generic_ = nullptr;
    QTimer* idle_ = nullptr;
};

}  // namespace tb::views
