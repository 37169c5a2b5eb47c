#pragma once
// Saves a picture of a widget into the build's screenshots folder.
#include <QDir>
#include <QWidget>

namespace tb::test {

inline bool saveScreenshot(QWidget& widget, const QString& fileName) {
    QDir dir(QStringLiteral(TONEBENCH_SCREENSHOTS));
    if (!dir.mkpath(".")) return false;
    return widget.grab().save(dir.filePath(fileName));
}

}  // namespace tb::test
