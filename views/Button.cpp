/*
 * Paints a push button by hand and passes its clicks to a stored callback. The setters store a
 * value and request a repaint with update; paintEvent then chooses face, colour and chevron or
 * title from what is stored.
 */
#include "views/Button.h"

#include <QPainter>
#include <QPainterPath>

#include "views/Colors.h"

namespace tb::views {

Button::Button(const QString& title, std::function<void()> activate, QWidget* parent)
    : QPushButton(parent), activate(std::move(activate)), tint_(color::label()) {
    setFont(systemFont(12, QFont::Medium));
    setFocusPolicy(Qt::NoFocus);
    setTitle(title);
    connect(this, &QPushButton::clicked, this, &Button::run);
}

void Button::run() {
    // Calling an empty std::function would throw, so a button without a callback does nothing.
    if (activate) activate();
}

void Button::setTitle(const QString& title) {
    title_ = title;
    setText(title);  // the accessible text; painting truncates it
    update();
}

void Button::setTint(const QColor& tint) {
    tint_ = tint;
    update();
}

void Button::setBordered(bool bordered) {
    bordered_ = bordered;
    update();
}

void Button::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

void Button::setChevron(bool chevron) {
    chevron_ = chevron;
    update();
}

void Button::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor text = isEnabled() ? tint_ : color::tertiaryLabel();
    // Pressed is tested before hovered, since the pointer is usually over a pressed button too.
    if (bordered_) {
        QColor face = isDown() ? QColor(86, 86, 92) : underMouse() ? QColor(70, 70, 76)
                                                                    : QColor(58, 58, 63);
        painter.setPen(Qt::NoPen);
        painter.setBrush(face);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    } else if (isDown()) {
        // Without a face to darken or lighten, the text itself shows the press.
        text = text.lighter(140);
    }
    if (chevron_) {
        // A 9-point semibold down chevron in the middle.
        QPointF c = QRectF(rect()).center();
        QPainterPath path;
        path.moveTo(c.x() - 3.5, c.y() - 1.75);
        path.lineTo(c.x(), c.y() + 1.75);
        path.lineTo(c.x() + 3.5, c.y() - 1.75);
        painter.setPen(QPen(text, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
        return;
    }
    // The padding comes off both sides: 100 pixels leave 88 for a bordered title and 96 for a
    // plain one.
    QRect area = rect().adjusted(bordered_ ? 6 : 2, 0, bordered_ ? -6 : -2, 0);
    painter.setFont(font());
    painter.setPen(text);
    QString shown = fontMetrics().elidedText(title_, Qt::ElideRight, area.width());
    painter.drawText(area, int(alignment_ | Qt::AlignVCenter), shown);
}

}  // namespace tb::views
