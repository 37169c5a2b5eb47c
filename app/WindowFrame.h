#pragma once
// The main window's frame, kept between runs under a name.
#include <QString>

class QWidget;

namespace tb {

inline const QString frameName = QStringLiteral("VovadidIduva");

// Applies the frame saved under `name`; false when there is none.
bool restoreFrame(QWidget& window, const QString& name);
// Centres the window on its screen.
void centre(QWidget& window);
// From now on saves the window's frame under `name` whenever it moves or is resized.
void autosaveFrame(QWidget& window, const QString& name);

}  // namespace tb
