// "Save As…" and "Open…": the session task, its dialogs, title and status line, and
// what the session code reads and writes of the window's controls.
#include <QFileInfo>
#include <QMainWindow>
#include <utility>

#include "app/Mixer.h"
#include "app/MixerDesk.h"
#include "platform/tasks/Background.h"
#include "rack/HostError.h"
#include "rack/Rack.h"
#include "rack/Text.h"
#include "session/Restore.h"

namespace tb {

namespace {

QString titleFor(const QString& path) {
    // Only the last extension goes: "a.b.json" shows as "a.b".
    return QStringLiteral("Tonebench · ") + QFileInfo(path).completeBaseName();
}

}  // namespace

void Mixer::saveSession() {
    if (sessionTask || rack->terminating) return;
    const std::optional<QString> path =
        savePanel({tr("Tonebench session (*.json)"), QStringLiteral("json"), QStringLiteral("Tonebench.json")});
    if (!path) return;
    sessionTask = platform::spawn(saveTo(this, *path));
    lockEditors();
}

platform::Task<void> Mixer::saveTo(QPointer<Mixer> self, QString path) {
    if (!self) co_return;
    MixerDesk desk(*self);
    Workbench bench{self->rack, desk, self->host_.devices, self->host_.microphone, self->host_.clock};
    std::exception_ptr failure;
    try {
        Session session = co_await captureSession(bench);
        // Written to the end even if the program is quitting: termination waits for it.
        auto write = [session = std::move(session), file = path.toStdString()] { writeSession(session, file); };
        co_await platform::detach(platform::Priority::normal, std::move(write));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    const QString name = QFileInfo(path).fileName();
    try {
        if (failure) std::rethrow_exception(failure);
        self->window_->setWindowTitle(titleFor(path));
        self->rack->message = fill(tr("Saved %@"), {name});
    } catch (const UnsyncedSave& e) {
        // The file holds this session now; only its way to the disk is in doubt.
        self->window_->setWindowTitle(titleFor(path));
        self->rack->message = fill(tr("Saved %@ · may not be on disk yet (%@)"), {name, QString::fromUtf8(e.what())});
    } catch (...) {
        self->rack->message = describe(failure);
    }
    self->refresh();
    self->endSessionTask();
}

void Mixer::openSession() {
    if (sessionTask || rack->terminating) return;
    const std::optional<QString> path = openPanel({tr("Tonebench session (*.json)")});
    if (!path) return;
    openSessionFile(*path);
}

void Mixer::openSessionFile(const QString& path) {
    if (sessionTask || rack->terminating) return;
    const uint64_t revision = rack->revision;
    openingSession = true;
    sessionTask = platform::spawn(openFrom(this, path, revision));
    lockEditors();
}

platform::Task<void> Mixer::openFrom(QPointer<Mixer> self, QString path, uint64_t revision) {
    if (!self) co_return;
    MixerDesk desk(*self);
    Workbench bench{self->rack, desk, self->host_.devices, self->host_.microphone, self->host_.clock};
    std::exception_ptr failure;
    try {
        auto read = [file = path.toStdString()] { return readSession(file); };
        Session session = co_await platform::detach(platform::Priority::normal, std::move(read));
        co_await restoreSession(bench, std::move(session), revision);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        self->rack->message = describe(failure);
        self->refresh();
    } else {
        self->window_->setWindowTitle(titleFor(path));
    }
    self->openingSession = false;
    self->endSessionTask();
    if (std::exchange(self->playAtLaunch, false) && !self->rack->engine->playing()) self->toggleTransport();
}

void Mixer::endSessionTask() {
    sessionTask.reset();
    lockEditors();
}

}  // namespace tb
