#pragma once
// A menu item whose action is a stored callback.
#include <QAction>
#include <functional>

namespace tb::views {

class ActionItem : public QAction {
    Q_OBJECT
public:
    explicit ActionItem(const QString& title, QObject* parent = nullptr);

    std::function<void()> performAction = [] {};
    // What choosing the item does: calls `performAction`.
    void run();
};

}  // namespace tb::views
