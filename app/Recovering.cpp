// Crash recovery: the copy of the unsaved rack, kept up to date while the program
// runs, and the offer to restore the one a run that did not quit cleanly left.
#include <QFileInfo>
#include <cstdio>
#include <utility>

#include "app/Mixer.h"
#include "app/MixerDesk.h"
#include "rack/HostError.h"
#include "rack/Rack.h"
#include "session/Recovery.h"

namespace tb {

void Mixer::keepRecovery(const std::filesystem::path& folder) {
    try {
        recovery_ = std::make_unique<Recovery>(folder);
    } catch (const std::exception& e) {
        // The program runs on without it; a crash would lose what is unsaved.
        std::fprintf(stderr, "Tonebench: no crash recovery: %s\n", e.what());
        return;
    }
    recoveryTimer_.setInterval(recoveryInterval);
    connect(&recoveryTimer_, &QTimer::timeout, this, [this] {
        if (unsavedChanges() && rack->revision != recoveredRevision_) startRecoveryWrite();
    });
    recoveryTimer_.start();
}

void Mixer::followRecovery() {
    if (!recovery_) return;
    if (!unsavedChanges()) {
        // The session file holds everything now.
        recovery_->discard();
        recoveredRevision_ = rack->revision;
        return;
    }
    for (size_t i = 0; i < rack->slots.size(); ++i) {
        const void* unit = rack->slots[i]->instance.get();
        if (unit && unit != recoveredUnits_[i]) return startRecoveryWrite();
    }
}

void Mixer::startRecoveryWrite() {
    // A save or an opening under way is waited for; a copy being written is enough.
    if (!recovery_ || recoveryWrite_ || sessionTask || rack->terminating || !rack->output) return;
    recoveryWrite_ = platform::spawn(writeRecovery(this));
}

platform::Task<void> Mixer::writeRecovery(QPointer<Mixer> self) {
    if (!self) co_return;
    const uint64_t revision = self->rack->revision;
    for (size_t i = 0; i < self->rack->slots.size(); ++i)
        self->recoveredUnits_[i] = self->rack->slots[i]->instance.get();
    MixerDesk desk(*self);
    Workbench bench{self->rack, desk, self->host_.devices, self->host_.microphone, self->host_.clock};
    std::optional<Session> session;
    try {
        session = co_await captureSession(bench);
    } catch (...) {
        // A rack that changed meanwhile (or a plug-in that cannot give its state
        // now) is copied at the next chance.
    }
    std::exception_ptr failure;
    if (self && session) {
        std::optional<QString> origin;
        if (self->sessionFile) origin = QFileInfo(*self->sessionFile).absoluteFilePath();
        try {
            co_await self->recovery_->write(std::move(*session), std::move(origin));
        } catch (...) {
            failure = std::current_exception();
        }
        if (self && !failure) {
            self->recoveredRevision_ = revision;
            if (auto left = std::move(self->restoring_)) left->remove();
        }
    }
    if (!self) co_return;
    self->recoveryWrite_.reset();
    // A disk that refuses the copy is said once, on standard error: the status line
    // is the player's.
    if (failure && !std::exchange(self->recoveryFailed_, true))
        std::fprintf(stderr, "Tonebench: cannot write the recovery copy: %s\n",
                     describe(failure).toLocal8Bit().constData());
    if (session && !failure) self->recoveryFailed_ = false;
}

platform::Task<void> Mixer::recoveryCaptured() {
    if (recoveryWrite_) co_await platform::AnyTaskHandle(*recoveryWrite_);
}

bool Mixer::offerRecovery() {
    if (!recovery_) return false;
    std::unique_ptr<LeftRecovery> left = recovery_->claimLeft();
    if (!left) return false;
    switch (askToRecover(left->written.toString(QStringLiteral("HH:mm")))) {
    case RecoveryChoice::later:
        return false;
    case RecoveryChoice::discard:
        left->remove();
        return false;
    case RecoveryChoice::restore:
        break;
    }
    if (sessionTask || rack->terminating) return false;
    const QString document = QString::fromStdString(left->document.string());
    restoring_ = std::move(left);
    startOpening(document, true);
    return true;
}

void Mixer::endRecovering(bool restored) {
    // A failed restore keeps the copy, with its message shown, for the next start.
    if (!restored) return restoring_.reset();
    // The rack is in no file the player saved: it stays marked until they save it,
    // by default into the session it came from.
    sessionFile = restoring_->origin;
    savedRevision = rack->revision - 1;
    // The left copy goes once this run's own holds the rack, right after the opening.
    QMetaObject::invokeMethod(this, &Mixer::startRecoveryWrite, Qt::QueuedConnection);
}

}  // namespace tb
