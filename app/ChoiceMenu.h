#pragma once
// A submenu of checkable choices of which one holds, brought up to date each time it
// opens. Main thread.
#include <QActionGroup>
#include <QMenu>
#include <functional>
#include <utility>
#include <vector>

#include "views/ActionItem.h"

namespace tb {

// `choose` runs for the item picked; `show` sets an item's check and enabled state as
// the menu opens.
template <typename Choice>
void addChoiceMenu(QObject* owner, QMenu* menu, const QString& title,
                   const std::vector<std::pair<Choice, QString>>& choices, std::function<void(Choice)> choose,
                   std::function<void(views::ActionItem&, Choice)> show) {
    QMenu* submenu = menu->addMenu(title);
    auto* group = new QActionGroup(submenu);
    std::vector<std::pair<views::ActionItem*, Choice>> items;
    for (const auto& [choice, text] : choices) {
        auto* item = new views::ActionItem(text, submenu);
        item->setCheckable(true);
        item->performAction = [choose, choice] { choose(choice); };
        group->addAction(item);
        submenu->addAction(item);
        items.emplace_back(item, choice);
    }
    QObject::connect(submenu, &QMenu::aboutToShow, owner, [items, show] {
        for (auto [item, choice] : items) show(*item, choice);
    });
}

}  // namespace tb
