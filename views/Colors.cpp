/*
 * Builds the fonts and the palette of the dark look. monospacedDigitFont starts from systemFont
 * and measures its digits before settling on it or on the platform's fixed font. useDarkMenus
 * hands the result of darkPalette to the menu classes and leaves other widgets as they are.
 */
#include "views/Colors.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>

namespace tb::views {

// QFont takes whole pixels, so the size is rounded: 12.5 gives 13.
QFont systemFont(double size, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // Pixel sizes keep the text in proportion to the fixed geometry on any screen.
    font.setPixelSize(qRound(size));
    font.setWeight(weight);
    return font;
}

bool digitsShareOneWidth(const QFont& font) {
    const QFontMetricsF metrics(font);
    // The width of 0 is the yardstick; the first digit that differs from it settles the answer.
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit)
        if (metrics.horizontalAdvance(QLatin1Char(digit)) != zero) return false;
    return true;
}

QFont monospacedDigitFont(double size) {
    QFont font = systemFont(size);
    if (digitsShareOneWidth(font)) return font;
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPixelSize(qRound(size));
    return fixed;
}

void useDarkMenus() {
    QApplication::setPalette(darkPalette(), "QMenu");
    QApplication::setPalette(darkPalette(), "QMenuBar");
}

QPalette darkPalette() {
    QPalette p;
    const QColor window(40, 40, 43), base(30, 30, 32), text = color::label();
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(62, 62, 66));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::PlaceholderText, color::tertiaryLabel());
    p.setColor(QPalette::Highlight, color::accent());
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    // The calls above name no colour group and so set a role for every group. The Disabled entries
    // must come after them, or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::WindowText, color::secondaryLabel());
    p.setColor(QPalette::Disabled, QPalette::Text, color::secondaryLabel());
    // Disabled text is drawn flat: an etched highlight would glow on the dark ground.
    p.setColor(QPalette::Disabled, QPalette::Light, Qt::transparent);
    return p;
}

}  // namespace tb::views
