// The window title's mark of unsaved changes, and asking before they would be lost.
#include <QFileInfo>
#include <QMainWindow>
#include <utility>

#include "app/Mixer.h"
#include "rack/Rack.h"
#include "session/NsmClient.h"

namespace tb {

bool Mixer::unsavedChanges() const { return rack->revision != savedRevision; }

void Mixer::keepMarkAcross(const std::function<void()>& change) {
    const bool clean = !unsavedChanges();
    // What the change refreshes on its way is not news for the manager.
    const bool outer = std::exchange(keepingMark_, true);
    change();
    keepingMark_ = outer;
    if (clean) savedRevision = rack->revision;
    updateTitle();
}

void Mixer::updateTitle() {
    QString title = QStringLiteral("Tonebench");
    // Only the last extension goes: "a.b.json" shows as "a.b".
    if (sessionFile) title += QStringLiteral(" · ") + QFileInfo(*sessionFile).completeBaseName();
    if (unsavedChanges()) title += QStringLiteral(" *");
    if (window_->windowTitle() != title) window_->setWindowTitle(title);
    // The manager hears of both when they change, from the end of the launch on.
    if (nsm_ && ticking_ && !keepingMark_) {
        nsm_->dirty(unsavedChanges());
        nsm_->guiShown(window_->isVisible());
    }
}

void Mixer::watchTitle() {
    titleWatch_.setInterval(250);
    connect(&titleWatch_, &QTimer::timeout, this, &Mixer::updateTitle);
    titleWatch_.start();
}

void Mixer::askBefore(std::function<void()> proceed) {
    // A session manager decides about unsaved changes itself.
    if (!unsavedChanges() || managed()) return proceed();
    const QString name = sessionFile ? QFileInfo(*sessionFile).fileName() : QStringLiteral("Tonebench");
    switch (askToSave(name)) {
    case SaveChoice::cancel:
        return;
    case SaveChoice::dontSave:
        return proceed();
    case SaveChoice::save:
        break;
    }
    if (sessionTask || rack->terminating) return;
    std::optional<QString> path = sessionFile;
    if (!path) path = chooseSessionFile();
    // A save that fails shows why and goes no further: the changes are still there.
    if (path) startSave(*path, std::move(proceed));
}

void Mixer::quitAsking() {
    QPointer<Mixer> self(this);
    askBefore([self] {
        if (!self) return;
        self->quitDecided_ = true;
        self->requestQuit();
    });
}

}  // namespace tb
