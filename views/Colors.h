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

// The system font whose digits all have one width, so numbers that change do not
// shift: the system font itself when its digits are tabular, else the fixed font.
QFont monospacedDigitFont(double size);

// Whether the digits 0 to 9 of the font all advance by the same width.
bool digitsShareOneWidth(const QFont& font);

// A palette for standard widgets in the dark look (fields, lists, sliders, menus).
QPalette darkPalette();

// Gives every pop-up menu and menu bar of the application the dark look, including
// those made later. Needs the QApplication.
void useDarkMenus();

}  // namespace tb::views
