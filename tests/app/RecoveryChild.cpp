// A Tonebench on the system's devices that keeps its recovery copy as the program
// does, for tests that kill it: `recovery-child change | restore SESSION`.
// With `change`, once ready it puts the built-in synth on track A, moves track B's
// fader to -7.5 dB and focuses track C, prints "changed" and runs until killed.
// With `restore`, it prints "offered HH:MM" when a copy is offered (and restores it)
// or "not offered"; once the rack is restored it saves it to SESSION as "Save As…"
// does, prints "saved" and quits in order.
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "app/Startup.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/tasks/Background.h"
#include "platform/units/builtin/BuiltinProvider.h"
#include "rack/Rack.h"
#include "session/Recovery.h"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const auto started = tb::platform::systemClock().now();
    QApplication application(argc, argv);
    const bool change = std::string(argv[1]) == "change";
    if (!change && argc < 3) return 2;
    const QString session = change ? QString() : QString::fromLocal8Bit(argv[2]);
    auto devices = tb::platform::audio::createSystemDeviceLayer();
    tb::platform::Registry registry({tb::platform::builtin::provider()});
    auto mixer = tb::start(started, {*devices, registry, tb::platform::systemClock()});
    if (!mixer) return 1;
    mixer->keepRecovery(tb::recoveryFolder());
    bool offered = false;
    mixer->askToRecover = [&](const QString& time) {
        offered = true;
        say("offered " + time.toStdString());
        return tb::RecoveryChoice::restore;
    };
    mixer->savePanel = [session](const tb::SavePanel&) { return std::optional<QString>(session); };

    QTimer steps;
    bool saving = false;
    mixer->announce = [&](const std::string&) {
        tb::Rack& rack = *mixer->rack;
        if (change) {
            for (const tb::Plugin& plugin : mixer->plugins)
                if (plugin.name == "Synth") rack.assign(0, plugin, std::nullopt);
            mixer->strips[1]->fader()->setDoubleValue(-7.5);
            mixer->strips[1]->applyLevel();
            mixer->focusTrack(2);
            return say("changed");
        }
        if (!offered) {
            say("not offered");
            return mixer->requestQuit();
        }
        QObject::connect(&steps, &QTimer::timeout, [&] {
            if (mixer->sessionTask) return;
            if (saving) {
                steps.stop();
                say("saved: " + rack.message.toStdString());
                return mixer->requestQuit();
            }
            say("status: " + rack.message.toStdString());
            saving = true;
            mixer->saveSession();
        });
        steps.start(20);
    };
    const int status = application.exec();
    mixer.reset();
    tb::platform::finishBackgroundWork();
    say("quit");
    return status;
}
