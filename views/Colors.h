#pragma once
// The colours of the dark look: fixed sRGB colours and the label colours of the
// toolkit's dark appearance.
#include <QColor>
#include <QFont>
#include <QPalette>

namespace tb::views {

namespace color {
inline QColor accent() { return QColor(74, 158, 255); }
inline QColor label() { return QColor(255, 255, 255, 217); }
inline QColor secondaryLabel() { return QColor(235, 235, 245, 153); }
inline QColor tertiaryLabel() { return QColor(235, 235, 245, 77); }
inline QColor orange() { return QColor(255, 159, 10); }
inline QColor yellow() { return QColor(255, 214, 10); }
inline QColor window() { return QColor(26, 26, 28); }
}  // namespace color

// The system font at a size in points of the window's geometry (one point is one
// logical pixel), with the given weight.
QFont systemFont(double size, QFont::Weight weight = QFont::Normal);

// A palette for standard widgets in the dark look (fields, lists, sliders, menus).
QPalette darkPalette();

}  // namespace tb::views
