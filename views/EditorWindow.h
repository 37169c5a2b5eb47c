#pragma once
// The window of a plug-in's editor: the plug-in's own interface embedded when it has
// one that can be shown here (on an X11 display: an LV2 X11 interface drawn by this
// process or by the plug-in's helper, or a GTK or Qt 5 one in a process of its own),
// otherwise the generic parameter view in a 480 × 360 window. Closing it only hides it.
#include <QWidget>
#include <functional>
#include <memory>

#include "platform/units/Unit.h"
#include "rack/EditorWindow.h"

class QLabel;
class QMenu;
class QTimer;

namespace tb::platform::lv2 {
class Lv2Editor;
}

namespace tb {
struct Slot;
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
    platform::EmbeddableEditor* embeddedEditor() const { return own_.get(); }
    // The same when it is an LV2 interface running in this process.
    platform::lv2::Lv2Editor* ownEditor() const;
    GenericEditor* genericEditor() const { return generic_; }
    // Puts "Presets ▾" at the top of the window, above the generic view or the
    // plug-in's own interface; pressed, it pops up the menu `build` makes.
    void addPresetControl(std::function<std::unique_ptr<QMenu>()> build);
    QWidget* presetControl() const { return presets_; }
    // Shows beside the preset control the latency the plug-in reports, if any, at the
    // output's `rate`; the host does not compensate it.
    void showLatency(uint32_t frames, double rate);
    QString latencyText() const;

    static constexpr int genericWidth = 480;
    static constexpr int genericHeight = 360;

protected:
    // Hides instead: closing would destroy the native window an embedded
    // interface lives in.
    void closeEvent(QCloseEvent* event) override;

private:
    bool embed(std::shared_ptr<platform::EmbeddableEditor> editor);

    std::shared_ptr<platform::EmbeddableEditor> own_;
    QWidget* container_ = nullptr;
    GenericEditor* generic_ = nullptr;
    QTimer* idle_ = nullptr;
    QWidget* presets_ = nullptr;
    QLabel* latency_ = nullptr;
};

// A slot's editor window as the rack holds it.
class SlotEditorWindow : public tb::EditorWindow {
public:
    explicit SlotEditorWindow(std::unique_ptr<views::EditorWindow> window)
        : window_(std::move(window)) {}
    void close() override { window_->close(); }
    bool isVisible() const override { return window_->isVisible(); }
    void orderOut() override { window_->hide(); }
    void orderFront() override { window_->show(); }
    void makeKeyAndOrderFront() override { window_->bringToFront(); }
    void showLatency(uint32_t frames, double rate) override { window_->showLatency(frames, rate); }
    views::EditorWindow& window() const { return *window_; }

private:
    std::unique_ptr<views::EditorWindow> window_;
};

// The window for a slot's unit, titled with its plug-in's name.
std::shared_ptr<tb::EditorWindow> makeEditorWindow(const Slot& slot,
                                                   std::shared_ptr<platform::EditorView> view);

}  // namespace tb::views
