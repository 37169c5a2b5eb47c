// tonebench-interface-host-qt5: shows one plug-in's Qt 5 interface inside a window of
// the host's, in a process of its own: the host runs Qt 6, and the two never meet.
//
// File descriptor 3 is the connection to the host; the arguments are what
// beginInterfaceProcess() reads. The interface's widget becomes a native window whose
// parent is the host's window. The process quits when the connection closes or the
// interface asks to be closed, and dies with the host.
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <unistd.h>

#include "platform/units/lv2/interface/InterfaceClient.h"

int main(int argc, char** argv) {
    using namespace tb::platform::lv2::ui;
    std::optional<Arguments> arguments = beginInterfaceProcess(argc, argv);
    if (!arguments) return 2;
    InterfaceClient client(hostSocket, std::move(*arguments));

    // The host's window is an X11 one, whatever display Qt would pick.
    qputenv("QT_QPA_PLATFORM", "xcb");
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    std::string error;
    if (!client.instantiate(error)) {
        client.fail(error);
        return 1;
    }
    auto* widget = static_cast<QWidget*>(client.widget());
    QWindow* parent = QWindow::fromWinId(WId(client.arguments().parent));
    widget->winId();  // made native, so that its window can take the host's as parent
    widget->windowHandle()->setParent(parent);
    widget->move(0, 0);
    widget->show();
    QSize shown = widget->size();
    client.shown(uint64_t(widget->winId()), shown.width(), shown.height());

    QSocketNotifier host(hostSocket, QSocketNotifier::Read);
    QObject::connect(&host, &QSocketNotifier::activated, &application, [&] {
        if (!client.pump()) application.quit();
    });
    QTimer idle;
    QObject::connect(&idle, &QTimer::timeout, &application, [&] {
        if (!client.pump() || !client.idle()) application.quit();
        if (widget->size() != shown) client.resized(widget->width(), widget->height());
        shown = widget->size();
    });
    idle.start(33);
    application.exec();
    // The interface's widgets may be half gone with their window: leave without
    // running destructors.
    _exit(0);
}
