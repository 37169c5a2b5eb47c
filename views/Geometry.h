#pragma once
// The window's layouts are written with the origin at the bottom-left corner of the
// containing view and y growing upwards; Qt puts the origin at the top-left. Every
// frame and every drawn rectangle goes through these two functions.
#include <QPointF>
#include <QRectF>
#include <QWidget>

namespace tb::views {

// A bottom-left-origin rectangle inside a view of the given height, in Qt's terms.
inline QRectF fromBottomLeft(double x, double y, double width, double height, double viewHeight) {
    return QRectF(x, viewHeight - y - height, width, height);
}

inline QPointF fromBottomLeft(double x, double y, double viewHeight) {
    return QPointF(x, viewHeight - y);
}

// Gives `widget` a bottom-left-origin frame inside its parent.
inline void place(QWidget* widget, int x, int y, int width, int height) {
    int parentHeight = widget->parentWidget() ? widget->parentWidget()->height() : 0;
    widget->setGeometry(fromBottomLeft(x, y, width, height, parentHeight).toRect());
}

}  // namespace tb::views
