// A Tonebench that records the master on the system's devices as soon as it is ready,
// for tests that kill or signal it: `take-child FILE [hold | save SESSION]`. It prints
// "recording" when the take starts, then "frames N" (the frames handed to the recorder
// so far) every 50 ms, and "status: <status line>" when it ends in order. With `hold`,
// the recorder's worker is held up after the first second, so that quitting must wait.
// With `save`, after half a second it saves the rack to SESSION as "Save As…" does and
// sends itself SIGTERM while the save runs ("saving").
#include <QApplication>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <future>

#include "app/QuitSignals.h"
#include "app/Startup.h"
#include "devices/Recorder.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/tasks/Background.h"
#include "platform/units/builtin/BuiltinProvider.h"
#include "rack/Rack.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const auto started = tb::platform::systemClock().now();
    QApplication application(argc, argv);
    const QString path = QString::fromLocal8Bit(argv[1]);
    bool hold = argc > 2 && std::string(argv[2]) == "hold";
    bool save = argc > 3 && std::string(argv[2]) == "save";
    const QString session = save ? QString::fromLocal8Bit(argv[3]) : QString();
    auto devices = tb::platform::audio::createSystemDeviceLayer();
    tb::platform::Registry registry({tb::platform::builtin::provider()});
    auto mixer = tb::start(started, {*devices, registry, tb::platform::systemClock()});
    if (!mixer) return 1;
    auto say = [](const std::string& line) {
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    };
    tb::QuitSignals quitSignals([&mixer, say] {
        say(mixer->sessionTask ? "quit while saving" : "quit");
        mixer->requestQuit();
    });

    uint64_t first = 0;
    QTimer report;
    std::promise<void> never;
    std::shared_future<void> held = never.get_future().share();
    mixer->announce = [&](const std::string&) {
        tb::Rack& rack = *mixer->rack;
        if (!rack.running) return say("no output: " + rack.message.toStdString());
        first = rack.engine->graph().tap.written.load();
        mixer->startRecording(path, *rack.output);
        if (!rack.recording) return say("not recording: " + rack.message.toStdString());
        say("recording");
        QObject::connect(&report, &QTimer::timeout, [&] {
            const uint64_t frames = rack.engine->graph().tap.written.load() - first;
            say("frames " + std::to_string(frames));
            if (hold && frames > 48000 && rack.recording) {
                rack.recording->worker().async([held] { held.wait(); });
                say("held");
                hold = false;
            }
            if (save && frames > 24000) {
                save = false;
                mixer->savePanel = [session](const tb::SavePanel&) { return std::optional<QString>(session); };
                mixer->saveSession();
                say("saving");
                std::raise(SIGTERM);
            }
        });
        report.start(50);
    };
    const int status = application.exec();
    say("status: " + mixer->rack->message.toStdString());
    report.stop();
    mixer.reset();
    tb::platform::finishBackgroundWork();
    return status;
}
