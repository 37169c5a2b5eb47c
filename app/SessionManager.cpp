// Under a session manager (NSM): the manager opens, saves, shows and hides; the
// session file and the recordings live in its instance path.
#include <unistd.h>

#include <QDir>
#include <QEventLoop>
#include <QMainWindow>
#include <QSocketNotifier>
#include <cstdio>

#include "app/Mixer.h"
#include "rack/Rack.h"
#include "session/NsmClient.h"

namespace tb {

namespace {

// The session inside the instance path, which the program makes a folder of.
const QString sessionName = QStringLiteral("rack.json");
constexpr const char* openRequest = "/nsm/client/open";
constexpr const char* saveRequest = "/nsm/client/save";
constexpr const char* capabilities = ":dirty:optional-gui:";

std::unique_ptr<QSocketNotifier> listenTo(NsmClient& nsm) {
    auto notifier = std::make_unique<QSocketNotifier>(nsm.socket(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [&nsm] { nsm.receive(); });
    return notifier;
}

}  // namespace

std::optional<NsmOpen> awaitSessionManager(NsmClient& nsm, QEventLoop& waiting, const QString& executable) {
    std::optional<NsmOpen> open;
    nsm.setHandlers({.open =
                         [&](const NsmOpen& request) {
                             open = request;
                             waiting.exit(0);
                         },
                     .save = {},
                     .showGui = {},
                     .refused =
                         [&](const std::string& message) {
                             std::fprintf(stderr, "Tonebench: the session manager refused it: %s\n",
                                          message.c_str());
                             waiting.exit(1);
                         }});
    const auto notifier = listenTo(nsm);
    nsm.announce("Tonebench", capabilities, executable.toStdString(), int(::getpid()));
    if (waiting.exec() != 0) return std::nullopt;
    return open;
}

void Mixer::joinSessionManager(std::unique_ptr<NsmClient> nsm, const NsmOpen& open) {
    nsm_ = std::move(nsm);
    QPointer<Mixer> self(this);
    nsm_->setHandlers({
        // Another session means another process: the manager starts one.
        .open = [self](const NsmOpen&) {
            if (self) self->nsm_->error(openRequest, NsmClient::generalError, "Tonebench cannot switch sessions");
        },
        .save = [self] {
            if (self) platform::spawn(saveForManager(self));
        },
        .showGui = [self](bool shown) {
            if (self) self->showWindow(shown);
        },
        .refused = {},
    });
    nsmNotifier_ = listenTo(*nsm_);
    openForManager(open);
}

void Mixer::openForManager(const NsmOpen& open) {
    const QString folder = QString::fromStdString(open.path);
    if (!QDir::isAbsolutePath(folder) || !QDir().mkpath(folder)) {
        nsm_->error(openRequest, NsmClient::createFailed, "Cannot create " + open.path);
        return;
    }
    recordingsFolder = folder;
    const QString file = QDir(folder).filePath(sessionName);
    if (!QFileInfo::exists(file)) {
        // A new session: its first save makes the file.
        sessionFile = file;
        nsm_->reply(openRequest, "Tonebench is ready");
        return;
    }
    // Opened once the first output is routed, as the command line's is. A session
    // that fails to open is never saved over: "Save" then has no file.
    afterOpening_ = [self = QPointer<Mixer>(this)](const std::optional<QString>& failure) {
        if (!self) return;
        if (failure) self->nsm_->error(openRequest, NsmClient::badProject, failure->toStdString());
        else self->nsm_->reply(openRequest, "Opened " + sessionName.toStdString());
    };
    sessionAtLaunch = file;
}

platform::Task<void> Mixer::saveForManager(QPointer<Mixer> self) {
    while (self && self->sessionTask) co_await platform::AnyTaskHandle(*self->sessionTask);
    if (!self) co_return;
    if (!self->sessionFile || self->rack->terminating) {
        self->nsm_->error(saveRequest, NsmClient::generalError, "No session is open");
        co_return;
    }
    self->afterSave_ = [self](bool saved) {
        if (!self) return;
        const std::string message = self->rack->message.toStdString();
        if (saved) self->nsm_->reply(saveRequest, message);
        else self->nsm_->error(saveRequest, NsmClient::generalError, message);
    };
    self->startSave(*self->sessionFile, {});
}

void Mixer::showWindow(bool shown) {
    window_->setVisible(shown);
    if (shown) window_->raise();
    if (nsm_) nsm_->guiShown(shown);
}

}  // namespace tb
