/*
 * Carries a window's geometry from one run to the next through the user's settings. An event
 * filter writes it at each move or resize, and restoreFrame reads it back under the same name.
 */
#include "app/WindowFrame.h"

#include <QEvent>
#include <QScreen>
#include <QSettings>
#include <QWidget>

namespace tb {

namespace {

// Frames live in the toolkit's per-user settings of the application.
QByteArray stored(const QString& name) {
    QSettings settings(QStringLiteral("Tonebench"), QStringLiteral("Tonebench"));
    return settings.value(name).toByteArray();
}

void store(const QString& name, const QByteArray& frame) {
    QSettings settings(QStringLiteral("Tonebench"), QStringLiteral("Tonebench"));
    settings.setValue(name, frame);
}

class FrameSaver : public QObject {
public:
    // Being a child of the window, the saver is deleted with it, so the reference doesn't outlive
    // its target.
    FrameSaver(QWidget& window, QString name) : QObject(&window), window_(window), name_(std::move(name)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
            store(name_, window_.saveGeometry());
        // The event is only observed; returning true would keep it from the window.
        return false;
    }

private:
    QWidget& window_;
    QString name_;
};

}  // namespace

bool restoreFrame(QWidget& window, const QString& name) {
    QByteArray frame = stored(name);
    // A name never stored gives an empty array. The result is also false when Qt rejects the
    // stored bytes.
    return !frame.isEmpty() && window.restoreGeometry(frame);
}

void centre(QWidget& window) {
    QScreen* screen = window.screen();
    if (!screen) return;
    QRect frame = window.frameGeometry();
    // Uses the frame with its title bar and the screen area left free by panels. An 800x600 frame
    // in a 1920x1040 area at the origin gets its top left at (560, 220).
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
}

void autosaveFrame(QWidget& window, const QString& name) {
    window.installEventFilter(new FrameSaver(window, name));
}

}  // namespace tb
