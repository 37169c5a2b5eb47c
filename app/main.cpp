// Tonebench: a plug-in host laid out as a mixing rack.
#include <QApplication>

#include "app/Startup.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/tasks/Background.h"
#include "platform/tasks/Clock.h"
#include "platform/units/system/SystemRegistry.h"

int main(int argc, char** argv) {
    tb::platform::Instant started = tb::platform::systemClock().now();
    QApplication application(argc, argv);
    auto devices = tb::platform::audio::createSystemDeviceLayer();
    auto mixer = tb::start(started, {*devices, tb::platform::systemRegistry(),
                                     tb::platform::systemClock()});
    if (!mixer) return 1;
    // `tonebench FILE.json` opens that session once the first output is routed.
    if (const QStringList arguments = QCoreApplication::arguments(); arguments.size() > 1)
        mixer->sessionAtLaunch = arguments.at(1);
    int status = application.exec();
    mixer.reset();
    tb::platform::finishBackgroundWork();
    return status;
}
