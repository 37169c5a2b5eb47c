/*
 * Looks up translated texts and fills their markers in one pass from left to right. Inserted
 * values are not scanned again, so a "%d" inside a value stays as text.
 */
#include "rack/Text.h"

#include <QCoreApplication>

namespace tb {

QString rackText(const char* english) { return QCoreApplication::translate("Rack", english); }

QString fill(const QString& format, const QStringList& values) {
    static const char* const markers[] = {"%@", "%ld", "%d", "%u"};
    QString out;
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size();) {
        const char* found = nullptr;
        for (const char* m : markers)
            if (next < values.size() && format.mid(i).startsWith(QLatin1String(m))) {
                found = m;
                break;
            }
        if (!found) {
            out += format[i++];
            continue;
        }
        out += values[next++];
        i += qsizetype(qstrlen(found));
    }
    return out;
}

}  // namespace tb
