#pragma once
// The rack's user-visible texts: looked up with the English text as key, then filled
// in order at their "%@", "%d", "%u" and "%ld" markers.
#include <QString>
#include <QStringList>

namespace tb {

QString rackText(const char* english);
QString fill(const QString& format, const QStringList& values);

}  // namespace tb
