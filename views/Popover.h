#pragma once
// A transient panel shown below an anchor widget; it closes when the user clicks
// anywhere else or presses escape, and drops its content when it closes.
#include <QFrame>
#include <QPointer>
#include <functional>

namespace tb::views {

class Popover : public QFrame {
    Q_OBJECT
public:
    Popover();

    // Takes `content` (owned from now on) and shows it below `anchor`.
    void show(QWidget* content, QWidget* anchor);
    bool isShown() const { return isVisible(); }
    QWidget* content() const { return content_; }
    // Replaces the content; the old one is deleted once control returns to the loop.
    void setContent(QWidget* content);
    // Called every time the popover closes, by any means.
    void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    QPointer<QWidget> content_;
    std::function<void()> onClose_;
};

}  // namespace tb::views
