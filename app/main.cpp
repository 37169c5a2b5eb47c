// Tonebench: a plug-in host laid out as a mixing rack.
#include <QApplication>

#include "app/QuitSignals.h"
#include "app/Startup.h"
#include "platform/Identity.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/midi/system/SystemMidi.h"
#include "platform/tasks/Background.h"
#include "platform/tasks/Clock.h"
#include "platform/units/system/SystemRegistry.h"

int main(int argc, char** argv) {
    tb::platform::Instant started = tb::platform::systemClock().now();
    QApplication application(argc, argv);
    QGuiApplication::setDesktopFileName(QString::fromLatin1(tb::platform::applicationId));
    tb::platform::audio::JackBackend* jack = nullptr;
    auto devices = tb::platform::audio::createSystemDeviceLayer(&jack);
    tb::platform::midi::SystemMidi midi(*jack);
    auto mixer = tb::start(started, {*devices, tb::platform::systemRegistry(),
                                     tb::platform::systemClock(),
                                     tb::platform::audio::systemMicrophoneAccess(), &midi});
    if (!mixer) return 1;
    tb::QuitSignals quitSignals([&mixer] { mixer->requestQuit(); });
    int status = application.exec();
    mixer.reset();
    tb::platform::finishBackgroundWork();
    return status;
}
