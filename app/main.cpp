// Tonebench: a plug-in host laid out as a mixing rack.
#include <QApplication>

#include "app/Startup.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/midi/system/SystemMidi.h"
#include "platform/tasks/Background.h"
#include "platform/tasks/Clock.h"
#include "platform/units/system/SystemRegistry.h"

int main(int argc, char** argv) {
    tb::platform::Instant started = tb::platform::systemClock().now();
    QApplication application(argc, argv);
    tb::platform::audio::JackBackend* jack = nullptr;
    auto devices = tb::platform::audio::createSystemDeviceLayer(&jack);
    tb::platform::midi::SystemMidi midi(*jack);
    auto mixer = tb::start(started, {*devices, tb::platform::systemRegistry(),
                                     tb::platform::systemClock(), &midi});
    if (!mixer) return 1;
    int status = application.exec();
    mixer.reset();
    tb::platform::finishBackgroundWork();
    return status;
}
