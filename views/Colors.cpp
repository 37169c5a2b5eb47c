#include "views/Colors.h"

#include <QFontDatabase>

namespace tb::views {

QFont systemFont(double size, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // Pixel sizes keep the text in proportion to the fixed geometry on any screen.
    font.setPixelSize(qRound(size));
    font.setWeight(weight);
    return font;
}

}  // namespace tb::views
