/*
 * Builds the learn menu and its status text from the current state of MidiLearn.
 */
#include "views/LearnMenu.h"

#include <QCoreApplication>
#include <QWidget>

namespace tb::views {

std::unique_ptr<QMenu> learnMenu(MidiLearn& learn, engine::Control control, engine::ControlRange range) {
    auto menu = std::make_unique<QMenu>();
    // The actions keep this pointer, so the MidiLearn must outlive the menu.
    MidiLearn* model = &learn;
    menu->addAction(QCoreApplication::translate("LearnMenu", "Learn MIDI"),
                    [model, control, range] { model->learn(control, range); });
    QAction* forget = menu->addAction(QCoreApplication::translate("LearnMenu", "Forget MIDI"),
                                      [model, control] { model->forget(control); });
    forget->setEnabled(learn.learning(control) || learn.controllerOf(control));
    return menu;
}

QString learnText(const MidiLearn& learn, engine::Control control) {
    // Learning is tested first, so a bound control that is learning again shows the prompt and not
    // its old controller.
    if (learn.learning(control)) return QCoreApplication::translate("LearnMenu", "Move a controller\u2026");
    if (auto controller = learn.controllerOf(control)) return controllerText(*controller);
    return {};
}

void offerLearnMenu(QWidget* widget, std::function<std::unique_ptr<QMenu>()> make) {
    widget->setContextMenuPolicy(Qt::CustomContextMenu);
    // The menu is made anew for each request and so shows the current state. With `widget` as
    // context the connection ends when the widget does.
    QObject::connect(widget, &QWidget::customContextMenuRequested, widget, [widget, make](const QPoint& at) {
        if (std::unique_ptr<QMenu> menu = make()) menu->exec(widget->mapToGlobal(at));
    });
}

}  // namespace tb::views
