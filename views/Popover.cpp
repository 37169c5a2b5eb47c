/*
 * Hosts one content widget at a time in a frameless popup and places it by an anchor. show
 * installs the content and adjusts the size first, because the position is worked out from the new
 * width and height.
 */
#include "views/Popover.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace tb::views {

Popover::Popover() : QFrame(nullptr, Qt::Popup | Qt::FramelessWindowHint) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void Popover::setContent(QWidget* content) {
    if (content_ == content) return;
    if (content_) {
        content_->hide();
        content_->setParent(nullptr);
        // Deferred deletion lets a handler still running inside the old content finish.
        content_->deleteLater();
    }
    content_ = content;
    if (content) {
        content->setParent(this);
        layout()->addWidget(content);
        content->show();
    }
}

void Popover::show(QWidget* content, QWidget* anchor) {
    setContent(content);
    adjustSize();
    // Centred below the anchor, kept on its screen.
    QPoint below = anchor->mapToGlobal(QPoint(anchor->width() / 2, anchor->height()));
    QPoint at(below.x() - width() / 2, below.y());
    if (QScreen* screen = anchor->screen()) {
        QRect area = screen->availableGeometry();
        // The inner max keeps the upper bound from falling below the lower one when the popover is
        // wider than the screen.
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
        // Without room below, it goes above the anchor.
        if (at.y() + height() > area.bottom())
            at.setY(anchor->mapToGlobal(QPoint(0, 0)).y() - height());
    }
    move(at);
    QFrame::show();
    if (content) content->setFocus();
}

void Popover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    if (onClose_) onClose_();
}

}  // namespace tb::views
