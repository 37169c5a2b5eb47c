// Tonebench: a plug-in host laid out as a mixing rack.
#include <QApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <cstdio>
#include <string_view>

#include "app/QuitSignals.h"
#include "app/Startup.h"
#include "platform/Identity.h"
#include "platform/audio/jack/JackBackend.h"
#include "platform/audio/system/SystemDeviceLayer.h"
#include "platform/midi/system/SystemMidi.h"
#include "platform/tasks/Background.h"
#include "platform/tasks/Clock.h"
#include "platform/units/system/SystemRegistry.h"
#include "session/NsmClient.h"
#include "session/Recovery.h"

namespace {

constexpr const char* usage =
    "Usage: tonebench [SESSION.json] [--play] [--help] [--version]\n"
    "Starts Tonebench, a plug-in host laid out as a mixing rack of four tracks and a master,\n"
    "and opens SESSION.json when one is given; --play then starts the transport.\n"
    "It plays through JACK when a server runs, otherwise through ALSA or Null Output.\n"
    "Qt's own options, such as -platform offscreen, are accepted too.\n"
    "To render a session to a WAV file without a window, use tonebench-render.\n";

}  // namespace

int main(int argc, char** argv) {
    tb::platform::Instant started = tb::platform::systemClock().now();
    // Answered before the toolkit starts, so that they work without a display.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (argument == "--version") {
            std::printf("tonebench %s\n", TONEBENCH_VERSION);
            return 0;
        }
    }
    QApplication application(argc, argv);
    QGuiApplication::setDesktopFileName(QString::fromLatin1(tb::platform::applicationId));
    std::unique_ptr<tb::Mixer> mixer;
    QEventLoop waiting;
    tb::QuitSignals quitSignals([&mixer, &waiting] {
        if (mixer) mixer->requestQuit();
        else waiting.exit(1);
    });
    // Under a session manager the JACK client takes the name it gives, so nothing
    // starts before it has said which session to open.
    std::unique_ptr<tb::NsmClient> nsm;
    std::optional<tb::NsmOpen> managed;
    if (const QByteArray url = qgetenv("NSM_URL"); !url.isEmpty()) {
        try {
            nsm = std::make_unique<tb::NsmClient>(url.toStdString());
        } catch (const tb::NsmError& e) {
            std::fprintf(stderr, "Tonebench: not under the session manager: %s\n", e.what());
        }
        if (nsm) {
            managed = tb::awaitSessionManager(*nsm, waiting, QFileInfo(QString::fromLocal8Bit(argv[0])).fileName());
            if (!managed) return 0;
        }
    }
    tb::platform::audio::JackBackend* jack = nullptr;
    auto devices = tb::platform::audio::createSystemDeviceLayer(&jack, managed ? managed->clientId : "Tonebench");
    tb::platform::midi::SystemMidi midi(*jack);
    mixer = tb::start(started, {*devices, tb::platform::systemRegistry(), tb::platform::systemClock(),
                                tb::platform::audio::systemMicrophoneAccess(), &midi, jack});
    if (!mixer) return 1;
    if (managed) {
        // The manager keeps the session: no copy for recovery, no file from the command line.
        mixer->joinSessionManager(std::move(nsm), *managed);
    } else {
        mixer->keepRecovery(tb::recoveryFolder());
        // `tonebench FILE.json` opens that session once the first output is routed.
        QStringList arguments = QCoreApplication::arguments().mid(1);
        mixer->playAtLaunch = arguments.removeAll(QStringLiteral("--play")) > 0;
        if (!arguments.isEmpty()) mixer->sessionAtLaunch = arguments.first();
    }
    int status = application.exec();
    mixer.reset();
    tb::platform::finishBackgroundWork();
    return status;
}
