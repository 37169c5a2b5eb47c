#include "rack/Source.h"

#include "rack/Text.h"

namespace tb {

QString sourceTitle(const Source& source) {
    if (source.left == source.right)
        return fill(rackText("Input %d"), {QString::number(qint64(source.left) + 1)});
    return fill(rackText("Input %d/%d"),
                {QString::number(qint64(source.left) + 1), QString::number(qint64(source.right) + 1)});
}

}  // namespace tb
