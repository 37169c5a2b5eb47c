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

std::optional<QString> Mixer::chooseSessionFile() {
    return savePanel({tr("Tonebench session (*.json)"), QStringLiteral("json"), QStringLiteral("Tonebench.json")});
}

void Mixer::saveSession() {
    // One session task runs at a time: while sessionTask is set, or once quitting has begun, the
    // request is dropped, not queued.
    if (sessionTask || rack->terminating || managed()) return;
    const std::optional<QString> path = chooseSessionFile();
    if (!path) return;
    startSave(*path, {});
}

void Mixer::saveToSessionFile() {
    if (sessionTask || rack->terminating) return;
    // Without a known file this falls back to the dialog, and saveSession refuses that when
    // managed() holds. With a known file managed() isn't consulted, so a managed session can still
    // be written to its own file.
    if (!sessionFile) return saveSession();
    startSave(*sessionFile, {});
}

void Mixer::startSave(const QString& path, std::function<void()> then) {
    sessionTask = platform::spawn(saveTo(this, path, std::move(then)));
    lockEditors();
}

// The Mixer may be destroyed while this is suspended. self then turns null, so it is tested again
// after the waits before anything is read through it.
platform::Task<void> Mixer::saveTo(QPointer<Mixer> self, QString path, std::function<void()> then) {
    if (!self) co_return;
    MixerDesk desk(*self);
    Workbench bench{self->rack, desk, self->host_.devices, self->host_.microphone, self->host_.clock};
    std::exception_ptr failure;
    // What the file holds: changes made while it is being written stay unsaved.
    uint64_t captured = 0;
    try {
        co_await self->recoveryCaptured();
        if (!self) co_return;
        Session session = co_await captureSession(bench);
        // Read right after the capture and before the wait for the write. If the revision is 7
        // here and 8 when the write ends, savedRevision becomes 7 and so differs from the rack's.
        captured = self->rack->revision;
        // Written to the end even if the program is quitting: termination waits for it.
        auto write = [session = std::move(session), file = path.toStdString()] { writeSession(session, file); };
        co_await platform::detach(platform::Priority::normal, std::move(write));
    } catch (...) {
        // Only kept here: reporting it touches the Mixer, which must first be known to have
        // survived the wait.
        failure = std::current_exception();
    }
    if (!self) co_return;
    const QString name = QFileInfo(path).fileName();
    bool saved = true;
    try {
        // Rethrown to sort the failure by type. UnsyncedSave must be caught before the catch-all,
        // since it still counts as saved and leaves saved true.
        if (failure) std::rethrow_exception(failure);
        self->rack->message = fill(tr("Saved %@"), {name});
    } catch (const UnsyncedSave& e) {
        // The file holds this session now; only its way to the disk is in doubt.
        self->rack->message = fill(tr("Saved %@ · may not be on disk yet (%@)"), {name, QString::fromUtf8(e.what())});
    } catch (...) {
        self->rack->message = describe(failure);
        saved = false;
    }
    // A failed save leaves the previous file and saved revision in force.
    if (saved) {
        self->sessionFile = path;
        self->savedRevision = captured;
        self->rememberRecent(path);
    }
    self->refresh();
    // The task is cleared before the callbacks run, because a callback that starts another save or
    // open would be turned away while sessionTask is set.
    self->endSessionTask();
    // Emptied before the call, so the callback is told once and may itself set a new one.
    if (auto told = std::exchange(self->afterSave_, {})) told(saved);
    if (saved && then) then();
}

void Mixer::openSession() {
    if (sessionTask || rack->terminating || managed()) return;
    askBefore([this] {
        // Tested again because the answer may come later, when another task has started or the
        // program is quitting.
        if (sessionTask || rack->terminating) return;
        const std::optional<QString> path = openPanel({tr("Tonebench session (*.json)")});
        if (path) openSessionFile(*path);
    });
}

void Mixer::openSessionFile(const QString& path) { startOpening(path, false); }

void Mixer::startOpening(const QString& path, bool recovering) {
    if (sessionTask || rack->terminating) return;
    // Taken when the open is requested, not after the file has been read, so restoreSession gets
    // the revision from before the wait.
    const uint64_t revision = rack->revision;
    // Tells an open from a save while sessionTask is set: quitting cancels the task only when this
    // is true.
    openingSession = true;
    sessionTask = platform::spawn(openFrom(this, path, revision, recovering));
    lockEditors();
}

platform::Task<void> Mixer::openFrom(QPointer<Mixer> self, QString path, uint64_t revision, bool recovering) {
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
    // A failure changes only the message. A successful recovery leaves sessionFile and
    // savedRevision alone, so the recovered copy doesn't become the session's file.
    if (failure) {
        self->rack->message = describe(failure);
    } else if (!recovering) {
        self->sessionFile = path;
        // Read after the restore, so the session just opened counts as saved.
        self->savedRevision = self->rack->revision;
        self->rememberRecent(path);
    }
    if (recovering) self->endRecovering(!failure);
    self->refresh();
    self->openingSession = false;
    self->endSessionTask();
    if (auto told = std::exchange(self->afterOpening_, {}))
        told(failure ? std::optional<QString>(self->rack->message) : std::nullopt);
    // The flag is cleared by the first open that gets here, even a failed one. The playing() test
    // matters because toggling a running transport would not start it.
    if (std::exchange(self->playAtLaunch, false) && !self->rack->engine->playing()) self->toggleTransport();
}

void Mixer::endSessionTask() {
    sessionTask.reset();
    lockEditors();
}

}  // namespace tb
