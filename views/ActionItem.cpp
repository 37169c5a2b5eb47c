/*
 * Choosing the item emits triggered, which runs whatever callback is stored at that moment.
 */
#include "views/ActionItem.h"

namespace tb::views {

ActionItem::ActionItem(const QString& title, QObject* parent) : QAction(title, parent) {
    connect(this, &QAction::triggered, this, &ActionItem::run);
}

void ActionItem::run() {
    if (performAction) performAction();
}

}  // namespace tb::views
