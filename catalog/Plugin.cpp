/*
 * Compares plug-ins so that an "é" stored as one code point equals an "e" with a combining accent;
 * normalization runs only when the bytes differ.
 */
#include "catalog/Plugin.h"

#include <QString>

namespace tb {

static QString canonical(const std::string& text) {
    return QString::fromStdString(text).normalized(QString::NormalizationForm_C);
}

bool operator==(const Plugin& a, const Plugin& b) {
    return a.type == b.type && a.subtype == b.subtype && a.maker == b.maker &&
           (a.brand == b.brand || canonical(a.brand) == canonical(b.brand)) &&
           (a.name == b.name || canonical(a.name) == canonical(b.name));
}

}  // namespace tb
