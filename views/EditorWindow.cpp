/*
 * Hosts a plug-in's editor in a top-level window. The constructor first tries embed(), which puts
 * the plug-in's interface into a native child widget and drives it from a timer; if that fails, it
 * builds a GenericEditor instead. The preset bar and the latency label are added later, the bar
 * first because the label lives in it. makeEditorWindow wraps the window for the rack.
 */
#include "views/EditorWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "platform/units/lv2/Lv2Ui.h"
#include "rack/Slot.h"
#include "views/Button.h"
#include "views/Colors.h"
#include "views/GenericEditor.h"

namespace tb::views {

namespace {

// The size a plug-in asks for its interface, within the screen: a plug-in's word is no
// reason for a window larger than the screen, or of no size.
QSize onScreen(int width, int height) {
    // The fallback applies when there is no screen. The inner max keeps the upper bound at 1 or
    // more, since clamp needs its bounds in order.
    QSize most(4096, 4096);
    if (QScreen* screen = QGuiApplication::primaryScreen()) most = screen->availableGeometry().size();
    return {std::clamp(width, 1, std::max(most.width(), 1)), std::clamp(height, 1, std::max(most.height(), 1))};
}

}  // namespace

EditorWindow::EditorWindow(std::shared_ptr<platform::Unit> unit,
                           std::shared_ptr<platform::EditorView> view, const QString& title)
    : QWidget(nullptr, Qt::Window) {
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The cast gives null both for a null view and for a view that cannot be embedded; either
    // leads to the generic view.
    auto own = std::dynamic_pointer_cast<platform::EmbeddableEditor>(view);
    if (!own || !embed(std::move(own))) {
        setPalette(darkPalette());
        setAutoFillBackground(true);
        generic_ = new GenericEditor(std::move(unit), this);
        layout->addWidget(generic_);
        resize(genericWidth, genericHeight);
    }
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

EditorWindow::~EditorWindow() {
    // The interface goes before the window it lives in.
    if (idle_) idle_->stop();
    // Child widgets, container_ among them, are deleted by QWidget's destructor, which runs after
    // this body, so the container still exists here.
    own_.reset();
}

platform::lv2::Lv2Editor* EditorWindow::ownEditor() const {
    return dynamic_cast<platform::lv2::Lv2Editor*>(own_.get());
}

// Returns false with no container left behind, so that the constructor can fill the layout with
// the generic view.
bool EditorWindow::embed(std::shared_ptr<platform::EmbeddableEditor> editor) {
    // X11 interfaces need a window of the X server.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return false;
    container_ = new QWidget(this);
    container_->setAttribute(Qt::WA_NativeWindow);
    container_->setAttribute(Qt::WA_DontCreateNativeAncestors);
    container_->resize(genericWidth, genericHeight);
    // Set before embedding, so that a size the interface asks for while it is being embedded
    // already reaches the container.
    editor->onResize = [this](int width, int height) {
        container_->setFixedSize(onScreen(width, height));
        adjustSize();
    };
    // A non-zero result means failure. The callback uses container_, so it is cleared before the
    // container is deleted.
    if (editor->embed(uint64_t(container_->winId()))) {
        editor->onResize = nullptr;
        delete container_;
        container_ = nullptr;
        return false;
    }
    if (editor->width() > 0) container_->setFixedSize(onScreen(editor->width(), editor->height()));
    layout()->addWidget(container_);
    adjustSize();
    own_ = std::move(editor);
    // The interface handles its events and gets new values on the main thread.
    idle_ = new QTimer(this);
    // About 30 rounds a second.
    idle_->setInterval(33);
    connect(idle_, &QTimer::timeout, this, [this] {
        // A hidden window does not drive its interface. When idle() returns false the window hides
        // but keeps the interface.
        if (isVisible() && own_ && !own_->idle()) hide();
    });
    idle_->start();
    return true;
}

void EditorWindow::addPresetControl(std::function<std::unique_ptr<QMenu>()> build) {
    // A second call changes nothing: the first bar and its `build` stay.
    if (presets_) return;
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 4, 8, 4);
    auto* button = new Button(tr("Presets") + QStringLiteral(" \u25BE"), {}, bar);
    button->setFixedSize(110, 24);
    row->addWidget(button);
    row->addStretch();
    QPointer<Button> weak(button);
    button->activate = [weak, build = std::move(build)] {
        if (!weak) return;
        // exec() returns once the menu is closed, so the menu lives exactly as long as it is
        // needed. A null menu opens nothing.
        if (std::unique_ptr<QMenu> menu = build()) menu->exec(weak->mapToGlobal(weak->rect().bottomLeft()));
    };
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, bar);
    presets_ = bar;
    // The generic view keeps its window's size and gives the bar its top.
    if (!generic_) adjustSize();
}

void EditorWindow::showLatency(uint32_t frames, double rate) {
    if (!presets_ || frames == 0) return;
    if (!latency_) {
        // Made at the first latency above zero and reused after that. It follows the row's stretch
        // and so sits at the right edge.
        latency_ = new QLabel(presets_);
        static_cast<QHBoxLayout*>(presets_->layout())->addWidget(latency_);
    }
    QString text = tr("Latency: %1 samples").arg(frames);
    // 512 frames at 48000 Hz give 10.7 ms. Without a rate the text stops at the samples.
    if (rate > 0) text += QStringLiteral(" (") + tr("%1 ms").arg(frames * 1000.0 / rate, 0, 'f', 1) + QStringLiteral(")");
    latency_->setText(text);
}

QString EditorWindow::latencyText() const { return latency_ ? latency_->text() : QString(); }

void EditorWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

void EditorWindow::bringToFront() {
    show();
    raise();
    activateWindow();
}

std::shared_ptr<tb::EditorWindow> makeEditorWindow(const Slot& slot,
                                                   std::shared_ptr<platform::EditorView> view) {
    QString title = slot.plugin ? QString::fromStdString(slot.plugin->name)
                                : EditorWindow::tr("Audio Unit");
    return std::make_shared<SlotEditorWindow>(
        std::make_unique<EditorWindow>(slot.instance, std::move(view), title));
}

}  // namespace tb::views
